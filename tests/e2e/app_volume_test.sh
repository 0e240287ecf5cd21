#!/usr/bin/env bash
# Per-app volume from the running app's mixer panel, heard at the output: a
# private PulseAudio with a null sink as the output, paplay playing a sine
# as the app, parec recording the output. The panel's slider turns the app
# down to half, its button mutes it; "Quit", SIGTERM and SIGKILL each leave
# no tap behind and the app plays at full level again; so do SIGKILL (the
# app's guard), "pkill -9 tunewell" (the guard is not named after the app)
# and, with the guard killed too, "tunewell --remove-volume-taps" by hand
# or the app's next start.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
audio="$SESSION_DIR/audio"
mkdir -p "$audio"

# The server listens in the session's runtime folder, where the app and the
# tools look by default: PulseAudio, or with TW_SOUND_SERVER=pipewire
# PipeWire with its session manager and its pulse server (on the session's
# bus).
if [[ "${TW_SOUND_SERVER:-}" == pipewire ]]; then
  for part in pipewire wireplumber pipewire-pulse; do
    "$part" >>"$ARTIFACTS/pipewire.log" 2>&1 &
    pids+=($!)
    [[ $part == pipewire ]] && wait_for 10 "pipewire starts" test -S "$XDG_RUNTIME_DIR/pipewire-0"
  done
  wait_for 20 "pipewire-pulse answers" pactl info
  pactl load-module module-null-sink sink_name=out sink_properties=device.description=Out \
    rate=48000 format=float32le channels=2 >/dev/null
  pactl set-default-sink out
  default_is_out() { pactl info | grep -q "^Default Sink: out$"; }
  wait_for 20 "the session manager takes out as the default output" default_is_out
else
  cat >"$audio/default.pa" <<'EOF'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=out sink_properties=device.description=Out rate=48000 format=float32le channels=2
set-default-sink out
EOF
  pulseaudio -n -F "$audio/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --log-target=file:"$ARTIFACTS/pulse.log" &
  pids+=($!)
  wait_for 20 "pulseaudio answers" pactl info
fi
out_index=$(pactl list short sinks | awk '$2 == "out" { print $1 }')

sox -n -r 48000 -c 2 -b 16 "$audio/sine.wav" synth 600 sine 440 vol 0.5
paplay "$audio/sine.wav" &
pids+=($!)

# RMS of the output over a second, after half a second of settling.
level() {
  timeout 1.5 parec -d out.monitor --raw --format=float32le --rate=48000 --channels=2 \
    --latency-msec=10 >"$audio/out.raw" 2>/dev/null || true
  sox -t raw -r 48000 -e floating-point -b 32 -c 2 "$audio/out.raw" -n trim 0.5 stat 2>&1 |
    awk '/RMS +amplitude/ { print $3 }'
}
# The output's level reaches RATIO of the sine's own (within 5 %).
level_is() {
  local measured
  measured=$(level)
  awk -v m="$measured" -v r="$1" 'BEGIN { d = m / 0.353553 - r; if (d < 0) d = -d;
    t = 0.05 * (r > 0.02 ? r : 0.02); exit !(d <= t) }'
}
expect_level() {
  wait_for 15 "$2 (output level $(level), wanted $1 of 0.3536)" level_is "$1"
}
taps() { pactl list short sinks | grep -c tunewell_volume || true; }
no_taps() { [[ "$(taps)" == 0 ]]; }
on_output() { pactl list sink-inputs | grep -q "Sink: $out_index$"; }

expect_level 1 "paplay plays at full level"

panel_height() { window_rect Volume | awk '{print $4}'; }
panel_height_is() { [[ "$(panel_height)" == "$1" ]]; }
# The panel's page laid out: the panel as tall a second later.
panel_settled() { holds_still 1 panel_height; }

# Starts the app and turns paplay down to half from the panel: Tab reaches
# the settings button, then the Volume header (opened when it is closed),
# then the first app's slider, where each Left is one percent.
start_and_turn_down() {
  local log="$ARTIFACTS/tunewell-$1.log"
  start_app "$log" "$program"
  wait_for 30 "tray icon appears" tray_shown
  wait_for 15 "the icon laid out in the tray" tray_settled
  click_tray 1
  wait_for 15 "mixer panel shows" window_viewable "Volume"
  if [[ "$1" == quit ]]; then
    wait_for 20 "the panel's page laid out" panel_settled
    local closed
    closed=$(panel_height)
    xdotool key Tab Tab Return  # opens the Volume section, kept open from now on
    taller() { (($(panel_height) > closed)) && panel_settled; }
    wait_for 20 "the Volume section open with paplay's row" taller
    full_height=$(panel_height)
  else
    # The page has paplay's row once the panel is as tall as it was then.
    wait_for 20 "the panel with paplay's row" panel_height_is "$full_height"
    xdotool key Tab Tab
  fi
  shot "panel-$1"
  xdotool key Tab
  xdotool key --delay 30 --repeat 50 Left
  wait_for 15 "a tap is made" test "$(taps)" = 1
  expect_level 0.5 "the slider turns paplay down to half"
  shot "turned-down-$1"
}

start_and_turn_down quit
grep -q "paplay: creating volume tap on 1 audio processes, output out" "$ARTIFACTS/tunewell-quit.log" ||
  fail "the app logs the tap it made"
xdotool key Tab space  # the row's mute button
expect_level 0 "the mute button silences paplay"
shot muted
xdotool key space
expect_level 0.5 "unmuted, paplay is back at half"

# "Quit" (the menu's last item) removes the tap.
open_menu
xdotool key Up Return
app_ended_cleanly
no_taps || fail "no tap is left after Quit"
on_output || fail "paplay plays on the output again"
expect_level 1 "paplay is back at full level after Quit"

# SIGTERM ends the app the same way.
start_and_turn_down term
end_app
no_taps || fail "no tap is left after SIGTERM"
expect_level 1 "paplay is back at full level after SIGTERM"

# The guard the app starts with its first tap: named after its work, not
# the app.
guard_of() {
  local guard
  guard=$(pgrep -P "$1" -f -- --guard-volume-taps) || fail "the app started a guard"
  [[ "$(cat "/proc/$guard/comm")" == orvane-volume ]] || fail "the guard carries no name of the app"
  echo "$guard"
}
gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*Z' "/proc/$1/status"; }
# The app was killed: how it ended, from its log and its status.
killed() {
  app_killed
  [[ $status -eq 137 ]] || fail "the app ends by SIGKILL (got status $status)"
  ! grep -qE "fatal signal|terminate called" "$ARTIFACTS/tunewell-$1.log" ||
    fail "the app's log shows no crash"
}

# SIGKILL runs nothing in the app: its guard removes the tap.
start_and_turn_down kill
guard=$(guard_of "$app")
kill -KILL "$app"
killed kill
wait_for 10 "the guard removes the tap after SIGKILL" no_taps
on_output || fail "paplay plays on the output again after SIGKILL"
expect_level 1 "paplay is back at full level after SIGKILL"
wait_for 10 "the guard ends" gone "$guard"

# "pkill -9 tunewell" (this test has a process namespace of its own) ends
# every process named after the app at once; the guard is not among them
# and puts the sound back within 2 s, without the app.
start_and_turn_down pkill
guard=$(guard_of "$app")
killed_at=$(date +%s%N)
pkill -9 tunewell
killed pkill
back() { no_taps && on_output; }
wait_for 5 "the guard puts paplay back on the output after pkill -9 tunewell" back
elapsed_ms=$((($(date +%s%N) - killed_at) / 1000000))
((elapsed_ms <= 2000)) || fail "paplay is back on the output within 2 s (took $elapsed_ms ms)"
echo "after pkill -9 tunewell, paplay was back on the output in $elapsed_ms ms"
expect_level 1 "paplay is back at full level after pkill -9 tunewell"
wait_for 10 "the guard ends" gone "$guard"
! pgrep -x tunewell >/dev/null || fail "no tunewell is left running"

# SIGKILL of the app (turned down as NAME) and its guard together: the tap
# outlives both.
kill_with_guard() {
  start_and_turn_down "$1"
  guard=$(guard_of "$app")
  kill -KILL "$app" "$guard"
  killed "$1"
  sleep 1
  [[ "$(taps)" == 1 ]] || fail "the tap outlives the app and its guard"
}

# "tunewell --remove-volume-taps" by hand puts the sound back and ends.
kill_with_guard byhand
status=0
timeout 20 "$program" --remove-volume-taps >"$ARTIFACTS/remove-by-hand.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "tunewell --remove-volume-taps ends with status 0 (got $status)"
grep -q "^tunewell: removed 1 volume tap left behind$" "$ARTIFACTS/remove-by-hand.log" ||
  fail "tunewell --remove-volume-taps says what it removed"
no_taps || fail "no tap is left after tunewell --remove-volume-taps"
on_output || fail "paplay plays on the output again after tunewell --remove-volume-taps"
! pgrep -x tunewell >/dev/null || fail "tunewell --remove-volume-taps leaves no app running"
expect_level 1 "paplay is back at full level after tunewell --remove-volume-taps"

# The same left behind, and the app's next start removes it.
kill_with_guard killall
start_app "$ARTIFACTS/tunewell-next.log" "$program"
wait_for 15 "the next start removes the tap left behind" no_taps
on_output || fail "paplay plays on the output again after the next start"
expect_level 1 "paplay is back at full level after the next start"
grep -q "removing the volume tap tunewell_volume\.[0-9]*\.[0-9]* that was left behind" \
  "$ARTIFACTS/tunewell-next.log" || fail "the next start logs the tap it removed"
end_app
echo "app volume e2e: all checks passed"

#!/usr/bin/env bash
# Players that hang beside a healthy one, in the running app with trayer as
# tray host:
# - once a peer that owns an MPRIS name and never answers has let a read
#   time out, taps of next neither ask it again (it logs every call it gets;
#   only the now-playing reader's own question to it is allowed) nor fail to
#   move the healthy mpv (playerctl sees each jump), also with a second mpv
#   stopped by SIGSTOP;
# - the stopped mpv shows again in the panel once SIGCONT lets it answer
#   (the panel grows by its card).
# Prints the time from each tap to the player's SetPosition call on the bus
# (dbus-monitor), without and with the hung players: the figures to compare,
# not checked here.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
test_player="$(dirname "$0")/../adapter/mpris_player.py"
taps=5

sox -n -r 8000 -c 1 "$SESSION_DIR/tone.wav" synth 900 sine 440
start_mpv() {
  mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
    "$SESSION_DIR/tone.wav" >/dev/null 2>&1 &
  pids+=($!)
}
# The healthy one first: it takes the name org.mpris.MediaPlayer2.mpv.
start_mpv
wait_for 15 "mpv on the bus" mpv_position

monitor_log="$SESSION_DIR/bus.log"
dbus-monitor --profile "type='method_call',member='SetPosition'" >"$monitor_log" 2>/dev/null &
pids+=($!)

start_tunewell hung
wait_for 30 "tray icon settles" tray_settled

# Milliseconds from $1 (seconds since the epoch) to the first SetPosition
# call after it, or nothing within 3 s.
set_position_after() {
  local start=$1 found
  for _ in $(seq 30); do
    found=$(awk -v s="$start" '$1 == "mc" && $2 >= s { printf "%.1f\n", ($2 - s) * 1000; exit }' \
      "$monitor_log")
    [[ -n "$found" ]] && { echo "$found"; return; }
    sleep 0.1
  done
}

# Taps next $taps times; each must move mpv at least 20 s forward, as
# playerctl reads it. Prints the bus times.
tap_and_measure() {
  local what=$1 before start ms times=()
  for i in $(seq "$taps"); do
    playerctl -p mpv position 100
    # Past the 2.5 s in which a tap adds to the one before it (from that
    # tap's target), so that this tap starts from 100.
    sleep 3
    before=$(mpv_position)
    start=$(date +%s.%N)
    xdotool key XF86AudioNext
    wait_until 5 mpv_past "$(awk -v s="$before" 'BEGIN { print s + 20 }')" ||
      fail "tap $i $what moves mpv forward (from $before, now $(mpv_position))"
    ms=$(set_position_after "$start")
    times+=("${ms:--}")
  done
  echo "key -> SetPosition $what (ms): ${times[*]}"
}

# The engine lists mpv once its reader has seen it; until then a key is
# passed on.
next_tap_jumps_mpv "$log" || fail "a first tap of next jumps mpv forward"
tap_and_measure "without a hung player"

# The panel's height, once it holds still.
panel_height() { read -r _ _ _ h < <(window_rect "Volume") && echo "$h"; }
grows_from() { [[ $(panel_height) -gt $1 ]]; }
show_panel() {
  click_tray 1
  wait_for 10 "panel shown" window_viewable "Volume"
  wait_for 10 "panel holds still" holds_still 0.5 panel_height
}
hide_panel() {
  click_tray 1
  wait_for 10 "panel hidden" window_hidden "Volume"
}
show_panel
one_card=$(panel_height)
hide_panel

# A second mpv, seen by the app, then stopped.
start_mpv
stopped=${pids[-1]}
# A stopped process ends only once it runs again.
trap 'kill -CONT "$stopped" 2>/dev/null || true; stop_started' EXIT
wait_until 15 bash -c '[[ $(playerctl -l 2>/dev/null | grep -c mpv) -ge 2 ]]' || fail "two mpv on the bus"
click_tray 1
wait_for 10 "panel shown" window_viewable "Volume"
wait_for 15 "the panel shows the second mpv" grows_from "$one_card"
wait_for 10 "panel holds still" holds_still 0.5 panel_height
two_cards=$(panel_height)
hide_panel
kill -STOP "$stopped"

# A peer that takes an MPRIS name and never answers; the reader asks it as
# soon as it appears, and that read times out.
silent_log="$SESSION_DIR/silent.log"
/usr/bin/python3 "$test_player" --name silent --silent >"$silent_log" &
pids+=($!)
wait_for 10 "the silent peer on the bus" grep -q ready "$silent_log"
wait_for 10 "the silent peer asked" grep -q "^call " "$silent_log"
sleep 2
asked_before=$(grep -c "^call " "$silent_log")

tap_and_measure "with a stopped mpv and a silent peer"

# The reader's own connection: its questions are the only ones allowed.
reader=$(pgrep -P "$app" -f 'kestrine\.pl .* stream' | head -1 || true)
[[ -n "$reader" ]] || fail "the now-playing reader runs"
bus_call() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    "org.freedesktop.DBus.$1" "${@:2}"
}
reader_name=""
for name in $(bus_call ListNames | grep -o '":[0-9.]*"' | tr -d '"'); do
  pid=$(bus_call GetConnectionUnixProcessID "string:$name" 2>/dev/null | awk '/uint32/ { print $2 }' ||
    true)
  [[ "$pid" == "$reader" ]] && reader_name=$name
done
[[ -n "$reader_name" ]] || fail "the reader's bus name"
asked_again=$(tail -n +"$((asked_before + 1))" "$silent_log" | grep "^call " |
  awk -v reader="$reader_name" '$3 != reader' || true)
[[ -z "$asked_again" ]] || fail "the taps asked the silent peer again: $(echo $asked_again)"

# The stopped mpv is left out of the panel; once it answers again it shows.
show_panel
shorter() { [[ $(panel_height) -lt $two_cards ]]; }
wait_for 10 "the panel leaves out the stopped mpv" shorter
shot hung-left-out
one_again=$(panel_height)
kill -CONT "$stopped"
wait_for 30 "the panel shows the mpv that answers again" grows_from "$one_again"
shot answering-again
hide_panel

kill -TERM "$app"
app_ended_cleanly
echo "app hung player e2e: all checks passed"

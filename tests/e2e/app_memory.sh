#!/usr/bin/env bash
# Memory of tunewell and every process it started (web processes, the
# now-playing reader, adapter runs), as PSS from /proc/<pid>/smaps_rollup,
# through rounds of use with mpv players playing: each round opens the panel
# with a tray click, taps a media key, puts the panel away, shows the
# settings window from the tray menu and hides it again. Prints the memory
# at rest, after each round and per process at the end.
#
#   app_memory.sh TUNEWELL [ROUNDS [PLAYERS]]   (run by app_session.sh --tray)
#
# With MEMORY_LIMITS="REST_MB END_MB GROWTH_MB" it fails when the memory at
# rest is above REST_MB, the memory after the last round above END_MB, or
# the memory grew by more than GROWTH_MB from the end of the first third of
# the rounds to the last (for 30 rounds: round 10 to round 30). A limit of
# "-" is not checked. MEMORY_REST=S sets the seconds at rest (default 15).
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$(realpath "$1")
rounds=${2:-30}
players=${3:-6}
read -r limit_rest limit_end limit_growth <<<"${MEMORY_LIMITS:-- - -}"
media="$SESSION_DIR/media"
log="$ARTIFACTS/tunewell.log"
config="$HOME/.config/com.orvane.tunewell"
mkdir -p "$media" "$config"
# An existing settings file: no settings window at start, as a usual start.
echo '{"enabled": true}' >"$config/settings.json"

for n in $(seq "$players"); do
  sox -n -r 8000 -c 1 "$media/tone$n.wav" synth 900 sine $((300 + 40 * n))
  mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
    --title="Tone $n" "$media/tone$n.wav" >/dev/null 2>&1 &
  pids+=($!)
done
has_players() { [[ $(playerctl -l 2>/dev/null | grep -c '^mpv') -ge $players ]]; }
wait_for 30 "$players mpv players on the bus" has_players

family() {
  echo "$1"
  descendants "$1"
}
# One line per process: name, pid, PSS.
family_detail() {
  local pid
  for pid in $(family "$app"); do
    printf '  %-18s pid %-7s %7d kB PSS\n' "$(cat "/proc/$pid/comm" 2>/dev/null)" "$pid" "$(pss_of "$pid")"
  done
}
# PSS splits a page among every process that maps it, also other programs'
# (other WebKit apps): the same memory reads lower beside them. Pages
# counted once in the whole family, which no other program changes, go
# with it where they can be read (resident_once.py).
once() { python3 "$(dirname "$0")/resident_once.py" $(family "$app") || true; }

start_app "$log" "$program"
wait_for 60 "tray icon" tray_shown
wait_until 10 tray_settled || true
sleep "${MEMORY_REST:-15}"  # pages loaded, the players listed, nothing shown
rest=$(family_pss "$app")
echo "at rest with $players players: $(mb "$rest") MB PSS; $(once)"
family_detail

panel_shown() { window_viewable "Volume"; }
settings_shown() { window_viewable "Orvane Media Controller"; }

declare -a after=()
for round in $(seq "$rounds"); do
  # The panel: a click opens it, its page lists the players; a media key.
  sleep 0.5  # past the re-open guard of a hide by focus loss
  click_tray 1
  wait_for 15 "round $round: the panel shows" panel_shown
  sleep 2
  xdotool key XF86AudioNext
  sleep 1
  panel_shown && click_tray 1
  wait_for 10 "round $round: the panel hides" window_hidden "Volume"
  # The settings window from the menu ("Settings…" is its second item).
  open_menu
  xdotool key Down Down Return
  wait_for 15 "round $round: the settings window shows" settings_shown
  sleep 2
  xdotool windowunmap "$(window_id "Orvane Media Controller")"
  wait_for 10 "round $round: the settings window hides" window_hidden "Orvane Media Controller"
  alive "$app" || fail "round $round: the app ended ($(grep -a 'fatal signal' "$log" | tail -1))"
  after[$round]=$(family_pss "$app")
  echo "round $round: $(mb "${after[$round]}") MB PSS; $(once)"
done

sleep 5
end=$(family_pss "$app")
echo "end, 5 s after round $rounds: $(mb "$end") MB PSS; $(once)"
family_detail

failed=0
check() {
  local what=$1 value=$2 limit=$3
  [[ $limit == - ]] && return 0
  if awk -v v="$value" -v l="$limit" 'BEGIN { exit !(v / 1024 > l) }'; then
    echo "FAILED: $what $(mb "$value") MB is above $limit MB" >&2
    failed=1
  fi
}
check "memory at rest" "$rest" "$limit_rest"
if ((rounds > 0)); then
  third=$(((rounds + 2) / 3))
  growth=$((after[rounds] - after[third]))
  echo "rounds: $(mb "${after[rounds]}") MB after round $rounds," \
    "$(mb "$growth") MB added from round $third to round $rounds"
  check "memory after round $rounds" "${after[rounds]}" "$limit_end"
  check "memory added from round $third to round $rounds" "$growth" "$limit_growth"
fi

# The app ends as asked, without a fault.
end_app
((failed == 0)) || fail "memory above its limits"
echo "app memory: done"

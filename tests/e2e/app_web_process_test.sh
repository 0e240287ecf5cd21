#!/usr/bin/env bash
# Both windows' pages share one web process, also after it ended: the panel
# and the settings window are shown (both pages loaded, one web process),
# the web process is killed, and once both pages are back (each window
# shown again draws its page) the app still runs one web process, and the
# panel's page still polls (a new player makes it taller).
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
log="$ARTIFACTS/tunewell.log"
config="$HOME/.config/com.orvane.tunewell"
mkdir -p "$config" "$SESSION_DIR/media"
echo '{"enabled": true}' >"$config/settings.json"
for n in 1 2; do sox -n -r 8000 -c 1 "$SESSION_DIR/media/tone$n.wav" synth 600 sine $((300 + 100 * n)); done
player() {
  mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
    --title="Tone $1" "$SESSION_DIR/media/tone$1.wav" >/dev/null 2>&1 &
  pids+=($!)
}
player 1

start_app "$log" "$program"
wait_for 30 "tray icon" tray_shown
wait_until 10 tray_settled || true

web_processes() {
  local pid count=0
  for pid in $(descendants "$app"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q WebKitWebProcess && count=$((count + 1))
  done
  echo "$count"
}
one_web_process() { [[ $(web_processes) -eq 1 ]]; }
panel_height() { read -r _ _ _ h < <(window_rect "Volume") && echo "$h"; }

# Both pages loaded: the panel's and the settings window's.
show_both() {
  sleep 0.5  # past the re-open guard of a hide by focus loss
  click_tray 1
  wait_for 15 "the panel shows" window_viewable "Volume"
  sleep 1
  open_menu
  xdotool key Down Down Return
  wait_for 15 "the settings window shows" window_viewable "Orvane Media Controller"
  sleep 2
  xdotool windowunmap "$(window_id "Orvane Media Controller")"
  wait_for 10 "the settings window hides" window_hidden "Orvane Media Controller"
}
show_both
[[ $(web_processes) -eq 1 ]] || fail "one web process for both pages (got $(web_processes))"

for pid in $(descendants "$app"); do
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q WebKitWebProcess; then
    kill -KILL "$pid"
  fi
done
wait_for 10 "both pages see their web process end" \
  bash -c "[[ \$(grep -a -c 'the web process crashed' '$log') -ge 2 ]]"
sleep 3  # the pages load again
show_both
wait_for 10 "one web process for both pages after the first one ended (got $(web_processes))" \
  one_web_process

# The panel's page came back and polls: a new player makes it taller.
click_tray 1
wait_for 15 "the panel shows" window_viewable "Volume"
sleep 2
height=$(panel_height)
player 2
taller() { [[ $(panel_height) -gt $height ]]; }
wait_for 15 "the panel grows for a new player (height $height)" taller
shot panel-after-reload

end_app
echo "app web process: all checks passed"

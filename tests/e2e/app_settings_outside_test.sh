#!/usr/bin/env bash
# settings.json changed outside the running app, and one it cannot use at
# start, with trayer as tray host:
# - a hand edit of forwardSeconds survives the tray's "Enabled" saves, and a
#   tap of next then jumps mpv by the edited length (playerctl sees it);
# - a file the app cannot use is kept beside at start, and the settings
#   window says so: its notice shows in the window (the screenshot differs
#   from the window without it by a banner of the error colours).
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
config="$HOME/.config/com.orvane.tunewell"
file="$config/settings.json"
kept="$config/settings.json.invalid"

start_settled() {
  start_tunewell "$1"
  wait_for 30 "tray icon settles ($1)" tray_settled
}
# Ends the app with "Quit" (the menu's last item).
quit_app() {
  open_menu
  xdotool key Up Return
  app_ended_cleanly
}
toggle_enabled() {
  open_menu
  xdotool key Down Return
}
settings_window() { window_viewable "Orvane Media Controller"; }
open_settings_window() {
  open_menu
  xdotool key Down Down Return
  wait_for 15 "settings window opens" settings_window
  sleep 2
}
# A picture of the settings window's page as $1.png.
settings_shot() {
  import -window "$(window_id "Orvane Media Controller")" "$ARTIFACTS/$1.png"
}
# Pixels of the error banner's fill (the light theme's) in $1.png.
banner_pixels() {
  convert "$ARTIFACTS/$1.png" -format %c histogram:info:- |
    awk 'toupper($0) ~ /#FEF2F2/ { n += $1 } END { print n + 0 }'
}

sox -n -r 8000 -c 1 "$SESSION_DIR/tone.wav" synth 900 sine 440
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
  "$SESSION_DIR/tone.wav" >/dev/null 2>&1 &
pids+=($!)
wait_for 15 "mpv on the bus" mpv_position

# A first start writes the defaults and shows the settings window, without
# a notice.
start_settled first
wait_for 15 "settings window opens at the first start" settings_window
sleep 2
settings_shot settings-plain
[[ $(banner_pixels settings-plain) -lt 500 ]] || fail "no banner without a notice"

# The user sets forwardSeconds by hand while the app runs.
wait_for 10 "settings.json written" test -f "$file"
sed -i 's/"forwardSeconds": 30/"forwardSeconds": 45/' "$file"
file_has "$file" '"forwardSeconds": 45' || fail "the hand edit is made"
toggle_enabled
wait_for 10 "Enabled off saved" file_has "$file" '"enabled": false'
file_has "$file" '"forwardSeconds": 45' || fail "the hand edit survives the app's save"
file_has "$log" "took in a change of $file made outside the app" || fail "the take-in is logged"
toggle_enabled
wait_for 10 "Enabled on saved" file_has "$file" '"enabled": true'
file_has "$file" '"forwardSeconds": 45' || fail "the hand edit survives the next save too"
# The app acts on it: a tap of next jumps mpv by 45 s.
next_tap_jumps_mpv "$log" || fail "a tap of next jumps mpv forward"
jumped() { awk -v p="$(mpv_position)" -v b="$tap_start" 'BEGIN { exit !(p - b >= 44) }'; }
wait_until 5 jumped || fail "a tap jumps 45 s (from $tap_start, now $(mpv_position))"
awk -v p="$(mpv_position)" -v b="$tap_start" 'BEGIN { exit !(p - b < 55) }' ||
  fail "a tap jumps 45 s, not more (from $tap_start, now $(mpv_position))"
quit_app

# A file with a wrong type: kept beside at start, and the settings window
# says so.
printf '{"backSeconds": "10", "forwardSeconds": 45}' >"$file"
start_settled unusable
wait_for 10 "the unusable file is kept at start" test -f "$kept"
[[ "$(cat "$kept")" == '{"backSeconds": "10", "forwardSeconds": 45}' ]] ||
  fail "the file kept byte for byte"
open_settings_window
settings_shot settings-notice
[[ $(banner_pixels settings-notice) -gt 5000 ]] || fail "the settings window shows the notice"
quit_app
echo "app settings outside e2e: all checks passed"

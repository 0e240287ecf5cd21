#!/usr/bin/env bash
# tunewell on a private display with trayer as tray host: first start writes
# the default settings and opens the settings window, the tray icon appears,
# a left click drops the mixer panel under the icon (placed from the height
# its page reported), the menu toggles "Enabled" into settings.json, a second
# launch reaches the first and ends, and "Quit" ends the app with status 0.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
config="$HOME/.config/com.orvane.tunewell"
log="$ARTIFACTS/tunewell.log"

started=$(date +%s%N)
start_app "$log" "$program"

wait_for 30 "tray icon appears" tray_shown
echo "start-up to tray icon: $((($(date +%s%N) - started) / 1000000)) ms"

wait_for 10 "settings.json written" test -f "$config/settings.json"
# The defaults, byte for byte as the example record the unit tests read.
cmp -s "$config/settings.json" "$(dirname "$0")/../records/settings.json" ||
  fail "settings.json holds the defaults"
[[ -z "$(tail -c1 "$config/settings.json")" ]] && fail "settings.json ends without a line break"

wait_for 15 "settings window opens on first start" window_viewable "Orvane Media Controller"
window_hidden "Volume" || fail "the mixer starts hidden"
sleep 3  # let the page paint
shot settings-window

# Left click: the panel drops down under the icon once its page has reported
# its height through fit_mixer (the page loads from tunewell://localhost/).
read -r ix iy iw ih < <(tray_rect)
click_tray 1
wait_for 15 "mixer panel shows after a click" window_viewable "Volume"
wait_for 15 "panel placed from the page's height" file_has "$log" "place_mixer: icon"
for _ in $(seq 50); do
  read -r mx my mw mh < <(window_rect "Volume")
  [[ $my -eq $((iy + ih + 4)) ]] && break
  sleep 0.1
done
[[ $my -eq $((iy + ih + 4)) ]] || fail "panel 4 px under the icon (icon y $iy h $ih, panel y $my)"
[[ $mw -eq 340 ]] || fail "panel 340 px wide (got $mw)"
[[ $((mx + mw)) -le $((1280 - 12)) ]] || fail "panel keeps the right margin (x $mx)"
sleep 2
shot mixer-panel

# A click while the panel is shown puts it away.
click_tray 1
wait_for 10 "a second click hides the panel" window_hidden "Volume"

# The menu's "Enabled" (its first item) turns the media keys off and on.
open_menu
shot tray-menu
xdotool key Down Return
wait_for 10 "Enabled off saved" file_has "$config/settings.json" '"enabled": false'
open_menu
xdotool key Down Return
wait_for 10 "Enabled on saved" file_has "$config/settings.json" '"enabled": true'

# A second launch reaches the first, which shows its settings window; the
# second process ends.
xdotool windowunmap "$(window_id "Orvane Media Controller")"
wait_for 5 "settings window hidden" window_hidden "Orvane Media Controller"
timeout 20 "$program" >"$ARTIFACTS/second.log" 2>&1 || fail "second launch ended with $?"
wait_for 10 "second launch shows the settings window" window_viewable "Orvane Media Controller"
[[ $(xwininfo -root -tree | grep -c '("tray" "tray")') -eq 1 ]] || fail "one tray icon"
kill -0 $app || fail "the first instance still runs"

# "Quit" is the menu's last item.
open_menu
xdotool key Up Return
app_ended_cleanly
echo "app e2e: all checks passed"

#!/usr/bin/env bash
# The mixer panel stays open through media keys and hides when the focus
# goes elsewhere, with trayer as tray host and an mpv player playing:
#  - the panel, shown by a tray click and holding the keyboard focus, stays
#    mapped through three taps of next (each press is taken by the app's
#    passive grab of the media keys, which moves the focus events away from
#    the panel while the key is down), and the player jumps;
#  - a click on another window that takes the focus hides it.
# MODE "plain" runs without a window manager: the clicked window takes the
# focus itself, as a window manager would give it. MODE "wm" runs xfwm4,
# which gives the focus to the window clicked.
#
#   app_panel_keys_test.sh TUNEWELL MODE     (run by app_session.sh --tray)
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
mode=${2:-plain}
log="$ARTIFACTS/tunewell.log"
config="$HOME/.config/com.orvane.tunewell"
mkdir -p "$config" "$SESSION_DIR/media"
echo '{"enabled": true}' >"$config/settings.json"

if [[ $mode == wm ]]; then
  xfwm4 --compositor=off --sm-client-disable >"$ARTIFACTS/xfwm4.log" 2>&1 &
  pids+=($!)
  wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_for 20 "xfwm4 manages the screen" wm_running
fi

sox -n -r 8000 -c 1 "$SESSION_DIR/media/tone.wav" synth 600 sine 440
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
  "$SESSION_DIR/media/tone.wav" >/dev/null 2>&1 &
pids+=($!)
wait_for 15 "mpv on the bus" bash -c 'playerctl -l 2>/dev/null | grep -q ^mpv'

start_app "$log" "$program"
wait_for 30 "tray icon" tray_shown
wait_until 10 tray_settled || true

# The settings window first, to have another window to click later; it is
# put beside the panel's place.
open_menu
xdotool key Down Down Return
wait_for 15 "settings window shows" window_viewable "Orvane Media Controller"
settings=$(window_id "Orvane Media Controller")
xdotool windowmove --sync "$settings" 40 120 2>/dev/null || xdotool windowmove "$settings" 40 120
sleep 2

panel_focused() {
  local focus
  focus=$(xdotool getwindowfocus 2>/dev/null) || return 1
  [[ $focus == "$(window_id Volume)" ]]
}

click_tray 1
wait_for 15 "the panel shows after a click" window_viewable "Volume"
wait_for 10 "the panel holds the keyboard focus" panel_focused
sleep 1
shot panel-shown

# Three taps of next: the panel stays, and the player jumps each time.
for tap in 1 2 3; do
  before=$(mpv_position)
  xdotool key XF86AudioNext
  sleep 1.5
  window_viewable "Volume" || { shot "panel-after-key-$tap"; fail "key $tap hid the panel"; }
  panel_focused || fail "the panel holds the focus after key $tap"
  mpv_past "$(awk -v s="$before" 'BEGIN { print s + 15 }')" ||
    fail "key $tap moved the player (from $before to $(mpv_position))"
  shot "panel-after-key-$tap"
done
echo "the panel stayed open through 3 of 3 media keys"

# A click on the settings window: it takes the focus, the panel hides.
read -r sx sy sw sh < <(window_rect "Orvane Media Controller")
xdotool mousemove $((sx + sw / 2)) $((sy + sh - 40)) click 1
if [[ $mode == plain ]]; then
  # No window manager: the clicked window takes the focus as one would give it.
  xdotool windowfocus "$settings"
fi
wait_for 10 "a click elsewhere hides the panel" window_hidden "Volume"
shot panel-hidden-by-click

end_app
echo "app panel keys ($mode): all checks passed"

#!/usr/bin/env bash
# The mixer keeps clear of a desktop bar that reserves its strip (a 48-pixel
# xfce4-panel at the top, with no window manager to fold its strut into a
# work area), also when the tray icon sits inside that strip: the panel
# opens 4 pixels below the bar, not below the icon.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
here="$(dirname "$0")"
source "$here/app_lib.sh"
program=$1
config="$HOME/.config/com.orvane.tunewell"
mkdir -p "$config" "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml"
echo '{"enabled": true}' >"$config/settings.json"
cp "$here/xfce_bar/xfce4-panel.xml" "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml/"

xfce4-panel --disable-wm-check >"$ARTIFACTS/xfce4-panel.log" 2>&1 &
pids+=($!)
strut() {
  local id
  for id in $(xdotool search --class xfce4-panel 2>/dev/null); do
    xprop -id "$id" _NET_WM_STRUT_PARTIAL 2>/dev/null | grep -o '= [0-9, ]*' && return 0
  done
  return 1
}
wait_for 20 "the bar reserves its strip" strut
bar=$(strut | awk -F', ' '{print $3}')
echo "the bar reserves $bar pixels at the top"
# Without a window manager the bar would cover the tray: the tray goes on top.
for id in $(xdotool search --class trayer); do xdotool windowraise "$id"; done

start_app "$ARTIFACTS/tunewell.log" "$program"
wait_for 30 "tray icon" tray_shown
wait_for 15 "the icon laid out in the tray" tray_settled
read -r ix iy iw ih < <(tray_rect)
click_tray 1
wait_for 15 "the panel shows" window_viewable Volume
sleep 1
read -r x y w h < <(window_rect Volume)
shot struts-top
echo "icon ${iw}x${ih}+$ix+$iy, panel ${w}x${h}+$x+$y"
[[ $((iy + ih)) -lt $bar ]] || fail "the icon lies inside the bar's strip"
[[ $y -eq $((bar + 4)) ]] || fail "the panel opens 4 pixels below the bar (y $y)"
echo "struts e2e: all checks passed"

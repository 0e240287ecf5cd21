#!/usr/bin/env bash
# tunewell in Debian's xfce4-panel (a dark panel with its status tray, which
# hosts status notifier items and XEmbed icons): the app registers as a
# status notifier item, the panel draws its icon light on the dark panel,
# a click on the icon reaches the app as Activate at the click point and
# opens the mixer clear of the bar: below it at the top of the screen, above
# it at the bottom (the bar moved there live through xfconf).
# Run by app_session.sh (without --tray); $1 is the tunewell program.
set -euo pipefail
here="$(dirname "$0")"
source "$here/app_lib.sh"
program=$1
config="$HOME/.config/com.orvane.tunewell"
mkdir -p "$config" "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml"
echo '{"enabled": true}' >"$config/settings.json"
cp "$here/xfce/xfce4-panel.xml" "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml/"

xfce4-panel --disable-wm-check >"$ARTIFACTS/xfce4-panel.log" 2>&1 &
pids+=($!)
items() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems 2>/dev/null
}
wait_for 30 "the panel's status notifier watcher" items
# The panel drawn: the pixels of its strip alike half a second apart.
strip_pixels() {
  xdotool search --onlyvisible --class xfce4-panel >/dev/null || return 1
  import -window root -crop 1280x40+0+0 +repage rgb:- | md5sum
}
wait_for 20 "the panel drawn" holds_still 0.5 strip_pixels
import -window root "$ARTIFACTS/panel-before.png"

start_app "$ARTIFACTS/tunewell.log" "$program"
registered() { [[ "$(items)" == *StatusNotifierItem* ]]; }
wait_for 30 "the item registered with the panel" registered
sleep 1
tray_shown && fail "no XEmbed icon besides the status notifier item"

# Where the panel drew the icon: what changed in its strip, and how light.
drawn() {
  import -window root "$ARTIFACTS/panel-after.png"
  box=$(convert "$ARTIFACTS/panel-before.png" "$ARTIFACTS/panel-after.png" \
    -compose difference -composite -crop 1280x40+0+0 +repage -colorspace Gray \
    -threshold 10% -trim -format '%w %h %X %Y' info: 2>/dev/null) || return 1
  read -r bw bh bx by <<<"$box"
  [[ ${bw:-0} -ge 8 && ${bh:-0} -ge 8 && ${bw:-0} -lt 100 ]]
}
wait_for 20 "the icon drawn in the panel" drawn
light=$(convert "$ARTIFACTS/panel-after.png" -crop "${bw}x${bh}+${bx#+}+${by#+}" +repage \
  -colorspace Gray -format '%[fx:maxima]' info:)
echo "icon at ${bx#+},${by#+} ${bw}x${bh}, lightest level $light"
awk -v l="$light" 'BEGIN { exit !(l > 0.8) }' || fail "the icon reads on the dark panel ($light)"

# The bar's rectangle "x y w h": the panel's widest window on screen.
bar_rect() {
  local id
  for id in $(xdotool search --onlyvisible --class xfce4-panel 2>/dev/null); do
    xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
      /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'
  done | sort -k3,3n | tail -1
}
read -r _ top_y _ top_h < <(bar_rect)
# The icon's centre, relative to the bar (the bar keeps it there when it moves).
dx=$((${bx#+} + bw / 2)) dy=$((${by#+} + bh / 2 - top_y))

dbus-monitor --session "interface=org.kde.StatusNotifierItem,member=Activate" \
  >"$ARTIFACTS/activate.log" 2>&1 &
pids+=($!)
sleep 1

# A click on the icon where the bar now is: the panel calls the item's
# Activate with the click point, and the mixer opens and stays open.
open_from_bar() {
  read -r _ bar_y _ bar_h < <(bar_rect)
  cx=$dx cy=$((bar_y + dy))
  xdotool mousemove $cx $cy
  sleep 0.5  # the panel sees the pointer come in first
  xdotool click 1
  activated() { tr -s ' \n' ' ' <"$ARTIFACTS/activate.log" | grep -q "member=Activate int32 $cx int32 $cy"; }
  wait_for 15 "Activate at the click point ($cx,$cy)" activated
  wait_for 15 "the mixer shows" window_viewable Volume
  sleep 1  # measured and placed; a stray focus change would hide it by now
  window_viewable Volume || fail "the mixer stays open"
  read -r x y w h < <(window_rect Volume)
  echo "bar at y $bar_y height $bar_h, mixer ${w}x${h}+$x+$y"
}

open_from_bar
shot xfce-mixer-top
[[ $y -ge $((bar_y + bar_h)) ]] || fail "the mixer opens below the top bar (y $y)"
[[ $h -ge 100 ]] || fail "the mixer has its height ($h)"
xdotool click 1
wait_for 10 "a second click hides the mixer" window_hidden Volume

xfconf-query -c xfce4-panel -p /panels/panel-1/position -s "p=8;x=0;y=0"
at_bottom() { read -r _ y _ _ < <(bar_rect) && [[ ${y:-0} -gt 400 ]]; }
wait_for 10 "the bar at the bottom" at_bottom
sleep 1  # the tray laid out again
open_from_bar
shot xfce-mixer-bottom
[[ $((y + h)) -le $bar_y ]] || fail "the mixer opens above the bottom bar (bottom $((y + h)))"
[[ $h -ge 100 ]] || fail "the mixer has its height ($h)"
end_app
echo "xfce panel e2e: all checks passed"

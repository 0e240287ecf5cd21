#!/usr/bin/env bash
# tunewell in Debian's xfce4-panel (a dark panel with its status tray, which
# hosts status notifier items and XEmbed icons): the app registers as a
# status notifier item, the panel draws its icon light on the dark panel,
# and a click on the icon reaches the app as Activate at the click point.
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
panel=$!
app=""
trap 'kill $app $panel 2>/dev/null || true' EXIT
items() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems 2>/dev/null
}
wait_for 30 "the panel's status notifier watcher" items
sleep 2  # the panel drawn
import -window root "$ARTIFACTS/panel-before.png"

"$program" >"$ARTIFACTS/tunewell.log" 2>&1 &
app=$!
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

# A click on the icon: the panel calls the item's Activate with the click
# point (what the app then does with it, app_sni_test.sh checks).
dbus-monitor --session "interface=org.kde.StatusNotifierItem,member=Activate" \
  >"$ARTIFACTS/activate.log" 2>&1 &
monitor=$!
trap 'kill $app $panel $monitor 2>/dev/null || true' EXIT
sleep 1
cx=$((${bx#+} + bw / 2)) cy=$((${by#+} + bh / 2))
xdotool mousemove $cx $cy
sleep 0.5  # the panel sees the pointer come in first
xdotool click 1
activated() { tr -s ' \n' ' ' <"$ARTIFACTS/activate.log" | grep -q "member=Activate int32 $cx int32 $cy"; }
wait_for 15 "Activate at the click point" activated
shot xfce-mixer
echo "xfce panel e2e: all checks passed"

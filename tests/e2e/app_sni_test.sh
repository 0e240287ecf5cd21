#!/usr/bin/env bash
# tunewell's tray icon as a StatusNotifierItem, against a watcher and host of
# our own (sni_host.py) on the private bus, with trayer running as well: the
# item registers and the XEmbed icon stays away; its properties carry the
# pixmaps, tooltip and menu; the menu over dbusmenu toggles "Enabled", and
# its mark goes back when the save fails;
# Activate places the mixer at the click point and a second Activate puts it
# away; when the watcher goes the XEmbed icon takes over, and when a watcher
# comes back the item registers again; "Quit" over dbusmenu ends the app.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
here="$(dirname "$0")"
source "$here/app_lib.sh"
program=$1
host="/usr/bin/python3 $here/sni_host.py"
config="$HOME/.config/com.orvane.tunewell"
log="$ARTIFACTS/tunewell.log"
items="$SESSION_DIR/items"

# An existing settings file: no settings window at start.
mkdir -p "$config"
echo '{"enabled": true}' >"$config/settings.json"

tray_gone() { ! tray_shown; }
watcher=""
start_watcher() {
  : >"$items"
  $host serve "$items" >"$ARTIFACTS/watcher.log" 2>&1 &
  watcher=$!
  wait_for 10 "watcher on the bus" gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetNameOwner \
    org.kde.StatusNotifierWatcher
}
start_watcher

start_app "$log" "$program"
trap 'kill $watcher 2>/dev/null || true; stop_started' EXIT

wait_for 30 "item registered with the watcher" test -s "$items"
name=$(head -1 "$items")
props=$($host props "$name")
echo "$props" >"$ARTIFACTS/props.txt"
prop() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print }' <<<"$props"; }
[[ "$(prop Id)" == "com.orvane.tunewell" ]] || fail "Id (got '$(prop Id)')"
[[ "$(prop Title)" == "Orvane Media Controller" ]] || fail "Title"
[[ "$(prop ToolTip)" == "Orvane Media Controller|" ]] || fail "ToolTip (got '$(prop ToolTip)')"
[[ "$(prop Status)" == "Active" ]] || fail "Status"
[[ "$(prop Menu)" == "/MenuBar" ]] || fail "Menu (got '$(prop Menu)')"
[[ "$(prop ItemIsMenu)" == "0" ]] || fail "ItemIsMenu (got '$(prop ItemIsMenu)')"
# Each pixmap fills its size and draws something, though not every pixel.
for pixmap in $(prop IconPixmap); do
  size=${pixmap%%:*} opaque=${pixmap#*:}
  [[ "$opaque" =~ ^[0-9]+$ ]] || fail "pixmap $pixmap"
  w=${size%x*}
  [[ $opaque -gt 0 && $opaque -lt $((w * w)) ]] || fail "pixmap $pixmap draws the glyph"
done
[[ $(prop IconPixmap | wc -w) -ge 2 ]] || fail "pixmaps in several sizes ($(prop IconPixmap))"

# Shown by a host: no XEmbed icon besides.
wait_for 15 "the item shown by a host" file_has "$log" "status notifier item shown by a host"
tray_shown && fail "no XEmbed icon while a status notifier host shows the item"

expected_menu() {
  printf '%s\n' "0 submenu - -" "1 standard Enabled $1" "2 standard Settings… -" \
    "3 separator - -" "4 standard Quit -"
}
[[ "$($host menu "$name")" == "$(expected_menu 1)" ]] || fail "menu: $($host menu "$name")"
# Each other method of the menu answers, for known and unknown items; an
# event group reports the unknown id and clicks nothing.
expected_methods() {
  printf '%s\n' "GetLayout 2 Settings…" \
    "GetLayout 99 error org.freedesktop.DBus.Error.InvalidArgs" \
    "GetGroupProperties 1 3 99 1:Enabled 3:separator" \
    "GetProperty 2 label Settings…" \
    "GetProperty 99 label error org.freedesktop.DBus.Error.InvalidArgs" \
    "EventGroup 99" "AboutToShow 0 False" "AboutToShowGroup 0 1 [[], []]" \
    "Nothing error org.freedesktop.DBus.Error.UnknownMethod"
}
answers=$($host methods "$name")
[[ "$answers" == "$(expected_methods)" ]] || fail "menu methods: $answers"
[[ "$($host menu "$name")" == "$(expected_menu 1)" ]] || fail "the event group changed the menu"
$host click "$name" 1
wait_for 10 "Enabled off saved" file_has "$config/settings.json" '"enabled": false'
[[ "$($host menu "$name")" == "$(expected_menu 0)" ]] || fail "mark off: $($host menu "$name")"
$host click "$name" 1
wait_for 10 "Enabled on saved" file_has "$config/settings.json" '"enabled": true'
[[ "$($host menu "$name")" == "$(expected_menu 1)" ]] || fail "mark on: $($host menu "$name")"
# A save that fails (settings.json a folder): the menu flips the mark, and it
# goes back to the state in force.
rm "$config/settings.json"
mkdir "$config/settings.json"
$host click "$name" 1
wait_for 10 "the failed save is logged" file_has "$log" "saving settings failed: Is a directory"
mark_on() { [[ "$($host menu "$name")" == "$(expected_menu 1)" ]]; }
wait_for 5 "mark back on after the failed save ($($host menu "$name"))" mark_on
rmdir "$config/settings.json"

# Activate at a point of a top panel: the panel opens 4 px under it,
# centred on it.
$host activate "$name" 600 20
wait_for 15 "mixer panel shows after Activate" window_viewable "Volume"
for _ in $(seq 50); do
  read -r mx my mw mh < <(window_rect "Volume")
  [[ $my -eq 24 && $mx -eq 430 ]] && break
  sleep 0.1
done
[[ $my -eq 24 && $mx -eq 430 ]] || fail "panel under the click point (got x $mx y $my)"
sleep 1
shot sni-mixer
$host activate "$name" 600 20
wait_for 10 "a second Activate hides the panel" window_hidden "Volume"
sleep 0.5  # past the re-open guard of a hide by focus loss

# The panel at the bottom of the screen: the mixer opens above the point.
$host activate "$name" 100 790
wait_for 15 "mixer panel shows above a bottom click" window_viewable "Volume"
for _ in $(seq 50); do
  read -r mx my mw mh < <(window_rect "Volume")
  [[ $((my + mh)) -eq 786 ]] && break
  sleep 0.1
done
[[ $((my + mh)) -eq 786 && $mx -eq 12 ]] || fail "panel above the click point (got x $mx y $my h $mh)"
$host activate "$name" 100 790
wait_for 10 "the panel hides again" window_hidden "Volume"

# The watcher goes (a panel restarts): the XEmbed icon takes over, and the
# item registers with the next watcher.
kill $watcher
wait $watcher 2>/dev/null || true
wait_for 15 "XEmbed icon when no watcher runs" tray_shown
shot xembed-fallback
start_watcher
wait_for 15 "item registers with a new watcher" test -s "$items"
name=$(head -1 "$items")
wait_for 15 "XEmbed icon gone again" tray_gone

# "Quit" is the menu's item 4.
$host click "$name" 4
app_ended_cleanly
echo "sni e2e: all checks passed"

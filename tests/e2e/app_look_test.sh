#!/usr/bin/env bash
# Both windows as the user sees them over a saturated desktop (a green
# window behind everything), without a compositor or with picom (xrender):
# the panel's surface lets no desktop colour through and its corners are
# cut round; the key target's mark stands out; a title that changes from
# long to short leaves no pixels behind; the desktop portal's colour scheme
# turns both windows dark and back, live; a right click and the reload and
# back keys open nothing and load nothing.
# Run by app_session.sh --tray; $1 is the tunewell program, $2 "plain" or
# "picom". Screenshots stay in $ARTIFACTS.
set -euo pipefail
here="$(dirname "$0")"
source "$here/app_lib.sh"
program=$1 mode=$2
config="$HOME/.config/com.orvane.tunewell"
log="$ARTIFACTS/tunewell.log"
mkdir -p "$config"
echo '{"enabled": true}' >"$config/settings.json"

# The desktop: a green window under the tray.
convert -size 1280x800 xc:'#00ff00' "$SESSION_DIR/desktop.png"
display -geometry 1280x800+0+0 -borderwidth 0 -title desktop "$SESSION_DIR/desktop.png" &
pids+=($!)
wait_for 10 "the desktop window" window_viewable desktop
for id in $(xdotool search --class trayer); do xdotool windowraise "$id"; done

if [[ $mode == picom ]]; then
  picom --config /dev/null --backend xrender --no-fading-openclose \
    >"$ARTIFACTS/picom.log" 2>&1 &
  pids+=($!)
  # Its window named "picom" is the one that takes the compositing selection.
  picom_registered() { xwininfo -root -tree | grep -q '"picom": ("picom" "picom")'; }
  wait_for 15 "picom takes the compositing selection" picom_registered
  kill -0 "${pids[-1]}" || fail "picom runs"
fi

echo 0 >"$SESSION_DIR/scheme"
/usr/bin/python3 "$here/portal.py" "$SESSION_DIR/scheme" &
portal=$!
pids+=($portal)
wait_for 10 "the portal on the bus" gdbus call --session --dest org.freedesktop.portal.Desktop \
  --object-path /org/freedesktop/portal/desktop --method org.freedesktop.portal.Settings.ReadOne \
  org.freedesktop.appearance color-scheme

# The title is the file's name; loading the other file changes it.
long="$SESSION_DIR/A title that runs on and on well past the edge of the card.wav"
sox -n -r 8000 -c 1 "$long" synth 600 sine 440
cp "$long" "$SESSION_DIR/Short.wav"
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
  --input-ipc-server="$SESSION_DIR/mpv.sock" "$long" >/dev/null 2>&1 &
pids+=($!)
wait_for 15 "mpv on the bus" playerctl -p mpv status
mpv_load() {
  /usr/bin/python3 -c 'import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall((json.dumps({"command": ["loadfile", sys.argv[2]]}) + "\n").encode())
s.recv(4096)' "$SESSION_DIR/mpv.sock" "$1"
}
mpv_title_is() { [[ "$(playerctl -p mpv metadata title)" == "$1" ]]; }

start_app "$log" "$program"
wait_for 30 "tray icon" tray_shown
# The panel drops from the icon's rectangle: the tray lays the icon out first.
wait_for 15 "the icon laid out in the tray" tray_settled

# ---- pixels ----

# "r g b" of a pixel of an image.
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r+.5)] %[fx:int(255*p{$2,$3}.g+.5)] %[fx:int(255*p{$2,$3}.b+.5)]" info:
}
# How many pixels of the region W H X Y of an image pass the fx test.
count() {
  convert "$1" -crop "$3x$4+$5+$6" +repage -fx "$2" -format '%[fx:int(mean*w*h+.5)]' info:
}
green='g>r+0.15&&g>b+0.15'
luminance() { awk -v c="$1" 'BEGIN { split(c, v, " "); for (i = 1; i <= 3; i++) { x = v[i] / 255;
  l[i] = x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ^ 2.4 }
  print 0.2126 * l[1] + 0.7152 * l[2] + 0.0722 * l[3] }'; }
contrast() { awk -v a="$(luminance "$1")" -v b="$(luminance "$2")" \
  'BEGIN { if (a < b) { t = a; a = b; b = t }; printf "%.2f", (a + 0.05) / (b + 0.05) }'; }
dark_rgb() { awk -v c="$1" 'BEGIN { split(c, v, " "); exit !(v[1] + v[2] + v[3] < 3 * 90) }'; }
light_rgb() { awk -v c="$1" 'BEGIN { split(c, v, " "); exit !(v[1] + v[2] + v[3] > 3 * 200) }'; }

open_panel() {
  click_tray 1
  wait_for 15 "the panel shows" window_viewable Volume
  sleep 2  # placed, drawn and polled
}
close_panel() {
  click_tray 1
  wait_for 10 "the panel hides" window_hidden Volume
}

# Checks the shown panel in the look $1 (light or dark), keeps its shot.
check_panel() {
  local look=$1 shot="$ARTIFACTS/$mode-mixer-$1.png" x y w h surface corner
  read -r x y w h < <(window_rect Volume)
  import -window root "$shot"
  surface=$(pixel "$shot" $((x + 5)) $((y + h / 2)))
  corner=$(pixel "$shot" "$x" "$y")
  echo "$mode $look panel ${w}x${h}+$x+$y: surface $surface, corner $corner"
  [[ $look == light ]] && { light_rgb "$surface" || fail "$look panel: a light surface ($surface)"; }
  [[ $look == dark ]] && { dark_rgb "$surface" || fail "$look panel: a dark surface ($surface)"; }
  # Inside the rounded outline the desktop does not show; outside it does.
  local seen
  seen=$(count "$shot" "$green" $((w - 8)) $((h - 8)) $((x + 4)) $((y + 4)))
  [[ $seen -eq 0 ]] || fail "$look panel: $seen pixels of desktop green inside"
  [[ $(count "$shot" "$green" 1 1 "$x" "$y") -eq 1 ]] || fail "$look panel: a round corner ($corner)"
  # The target card's edge: action blue down its left side, clear of the surface.
  local edge ring
  edge=$(count "$shot" 'b>r+0.3&&b>g+0.2' 2 $((h - 40)) $((x + 12)) $((y + 30)))
  ring=$(pixel "$shot" $((x + 12)) $((y + 80)))
  echo "  target edge: $edge blue pixels, $ring against $surface: $(contrast "$ring" "$surface"):1"
  [[ $edge -ge 60 ]] || fail "$look panel: the target card's mark ($edge pixels)"
  awk -v c="$(contrast "$ring" "$surface")" 'BEGIN { exit !(c >= 3) }' ||
    fail "$look panel: the mark's contrast"
}

# ---- light ----

open_panel
playerctl -p mpv pause
# A click on the card's text makes it the media keys' target.
read -r x y w h < <(window_rect Volume)
xdotool mousemove $((x + 150)) $((y + 90)) click 1 mousemove $((x + w - 4)) $((y + h - 4))
sleep 2
check_panel light

# The title from long to short while the panel is shown: the band where the
# long title ran holds nothing dark after.
read -r x y w h < <(window_rect Volume)
band=(90 14 $((x + 160)) $((y + 60)))
import -window root "$ARTIFACTS/$mode-title-long.png"
text=$(count "$ARTIFACTS/$mode-title-long.png" 'r+g+b<1.2' "${band[@]}")
[[ $text -gt 20 ]] || fail "the long title is in the band ($text dark pixels)"
mpv_load "$SESSION_DIR/Short.wav"
wait_for 10 "the short title on the bus" mpv_title_is Short.wav
sleep 3
import -window root "$ARTIFACTS/$mode-title-short.png"
left=$(count "$ARTIFACTS/$mode-title-short.png" 'r+g+b<1.2' "${band[@]}")
echo "title band: $text dark pixels with the long title, $left with the short one"
[[ $left -eq 0 ]] || fail "no pixels of the long title stay ($left)"

# A right click on the panel opens no menu; the reload and back keys load
# nothing.
windows() { xwininfo -root -children | grep -c '^ *0x.*: (' || true; }
before=$(windows)
read -r x y w h < <(window_rect Volume)
xdotool mousemove $((x + w / 2)) $((y + 20)) click 3
sleep 1
import -window root "$ARTIFACTS/$mode-right-click.png"
[[ $(windows) -eq $before ]] || fail "a right click opened a window"
window_viewable Volume || fail "the panel stays after a right click"
xdotool key F5 ctrl+r alt+Left BackSpace
sleep 1
close_panel

# The settings window through a second launch.
timeout 20 "$program" >"$ARTIFACTS/second.log" 2>&1 || fail "second launch ended with $?"
wait_for 10 "the settings window" window_viewable "Orvane Media Controller"
sleep 2
check_settings() {
  local look=$1 shot="$ARTIFACTS/$mode-settings-$1.png" x y w h page
  read -r x y w h < <(window_rect "Orvane Media Controller")
  import -window root "$shot"
  page=$(pixel "$shot" $((x + 4)) $((y + h - 4)))
  echo "$mode $look settings ${w}x${h}+$x+$y: page $page"
  [[ $look == light ]] && { light_rgb "$page" || fail "$look settings: a light page ($page)"; }
  [[ $look == dark ]] && { dark_rgb "$page" || fail "$look settings: a dark page ($page)"; }
  [[ $(count "$shot" "$green" $((w - 2)) $((h - 2)) $((x + 1)) $((y + 1))) -eq 0 ]] ||
    fail "$look settings: desktop green inside"
}
check_settings light
read -r x y w h < <(window_rect "Orvane Media Controller")
before=$(windows)
xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
sleep 1
[[ $(windows) -eq $before ]] || fail "a right click in the settings window opened a window"
xdotool key F5 ctrl+r alt+Left

# ---- dark, live from the portal ----

echo 1 >"$SESSION_DIR/scheme"
kill -USR1 $portal
sleep 2
check_settings dark
open_panel
check_panel dark
close_panel

# ---- and back ----
echo 2 >"$SESSION_DIR/scheme"
kill -USR1 $portal
sleep 2
check_settings light

# Quit; each page loaded once.
open_menu
xdotool key Up Return
app_ended_cleanly
grep -q "window main: .* 1 page loads" "$log" || fail "the settings page loaded once"
grep -q "window mixer: .* 1 page loads" "$log" || fail "the panel's page loaded once"
echo "look e2e ($mode): all checks passed"

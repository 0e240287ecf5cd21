#!/usr/bin/env bash
# Eight players make the panel's content taller than the screen: the panel
# stays inside the work area below the tray icon, 12 points above its
# bottom edge, and its page scrolls inside it, so the wheel brings the end
# of the list into view; at scale 1 and at scale 2 (GDK_SCALE). "Quit" ends
# each run of the app with status 0.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
config="$HOME/.config/com.orvane.tunewell"
log="$ARTIFACTS/tunewell.log"
mkdir -p "$config"
echo '{"enabled": true}' >"$config/settings.json"
screen_height=800 players=8

for n in $(seq "$players"); do
  sox -n -r 8000 -c 1 "$SESSION_DIR/tone$n.wav" synth 600 sine $((300 + 40 * n))
  mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
    --title="Tone $n" "$SESSION_DIR/tone$n.wav" >/dev/null 2>&1 &
  pids+=($!)
done
all_players() { [[ $(playerctl -l 2>/dev/null | grep -c '^mpv') -eq $players ]]; }
wait_for 20 "$players players on the bus" all_players
# Paused, nothing on the panel moves between the shots below.
playerctl -a pause

panel_rect() { window_rect Volume; }

# Pixels of the panel's bottom padding (8 points tall, clear of its edge and
# round corners) that are not the surface's own colour: a card runs through
# them until the list is scrolled to its end.
not_surface() {
  local shot=$1 scale=$2 x y w h surface
  read -r x y w h < <(window_rect Volume)
  surface=$(convert "$shot" -format "%[pixel:p{$((x + 5)),$((y + h / 2))}]" info:)
  convert "$shot" -crop "$((w - 32 * scale))x$((8 * scale))+$((x + 16 * scale))+$((y + h - 10 * scale))" +repage \
    -fill black -fuzz 2% -opaque "$surface" -fill white +opaque black \
    -format '%[fx:int(mean*w*h+.5)]' info:
}

check_scale() {
  local scale=$1 x y w h ix iy iw ih
  : >"$log"
  start_app "$log" env GDK_SCALE="$scale" "$program"
  wait_for 30 "tray icon" tray_shown
  wait_for 15 "the icon laid out in the tray" tray_settled

  # Shown, the panel polls: its frame settles once every card is drawn.
  click_tray 1
  wait_for 15 "the panel shows" window_viewable Volume
  wait_for 20 "the panel's frame holds still" holds_still 2 panel_rect
  read -r x y w h < <(window_rect Volume)
  read -r ix iy iw ih < <(tray_rect)
  echo "scale $scale: icon ${iw}x${ih}+$ix+$iy, panel ${w}x${h}+$x+$y"
  [[ $w -eq $((340 * scale)) ]] || fail "scale $scale: the panel is 340 points wide ($w px)"
  [[ $y -ge $((iy + ih)) ]] || fail "scale $scale: the panel opens below the icon (y $y)"
  [[ $((y + h)) -le $((screen_height - 12 * scale)) ]] ||
    fail "scale $scale: the panel ends 12 points above the screen's bottom edge (ends at $((y + h)))"
  grep -aq "place_mixer: .* ${w}x${h}\$" "$log" || fail "scale $scale: the panel has the frame it was placed at"

  local top="$ARTIFACTS/scale$scale-top.png" end="$ARTIFACTS/scale$scale-end.png" cut left
  import -window root "$top"
  cut=$(not_surface "$top" "$scale")
  xdotool mousemove $((x + w / 2)) $((y + h / 2))
  for _ in $(seq 40); do xdotool click 5; done
  sleep 1
  import -window root "$end"
  left=$(not_surface "$end" "$scale")
  echo "scale $scale: $cut pixels of content in the bottom padding at the top, $left at the end"
  [[ $cut -gt 0 ]] || fail "scale $scale: at the top, a card runs off the panel's bottom edge"
  [[ $left -eq 0 ]] || fail "scale $scale: the wheel scrolls the list to its end inside the panel"
  [[ "$(window_rect Volume)" == "$x $y $w $h" ]] || fail "scale $scale: scrolling leaves the panel as it was"

  # "Quit" (the menu's last item) ends the app cleanly.
  click_tray 1
  wait_for 10 "the panel hides" window_hidden Volume
  open_menu
  xdotool key Up Return
  app_ended_cleanly
  cp "$log" "$ARTIFACTS/tunewell-scale$scale.log"
}

check_scale 1
check_scale 2
echo "panel fit e2e: all checks passed"

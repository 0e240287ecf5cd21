#!/usr/bin/env bash
# The XEmbed tray icon takes the foreground colour its tray publishes
# (_NET_SYSTEM_TRAY_COLORS): white on a dark panel, black on a light one,
# and it follows a change while it is shown. The drawn pixels are read from
# screenshots of the icon. Run by app_session.sh (without --tray);
# $1 is the tunewell program, $2 the tray_colors helper.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
set_colours=$2
config="$HOME/.config/com.orvane.tunewell"
mkdir -p "$config"
echo '{"enabled": true}' >"$config/settings.json"

trayer_pid=""
start_tray() {
  trayer --edge top --align right --widthtype request --height 32 --iconspacing 4 \
    --SetDockType true --tint "$1" --transparent true --alpha 0 \
    >"$ARTIFACTS/trayer-$1.log" 2>&1 &
  trayer_pid=$!
  wait_for 30 "trayer starts" xdotool search --class trayer
}
stop_tray() {
  kill "$trayer_pid" 2>/dev/null || true
  wait "$trayer_pid" 2>/dev/null || true
}

# "max min" grey levels (0 to 1) over the icon's rectangle.
icon_levels() {
  local x y w h
  read -r x y w h < <(tray_rect)
  [[ -n "${w:-}" ]] || return 1
  import -window root "$ARTIFACTS/$1.png" 2>/dev/null
  convert "$ARTIFACTS/$1.png" -crop "${w}x${h}+${x}+${y}" +repage -colorspace Gray \
    -format '%[fx:maxima] %[fx:minima]' info:
}
# level_is NAME max|min <|> LIMIT: polls until the icon's level holds.
level_is() {
  local name=$1 which=$2 op=$3 limit=$4 levels value
  for _ in $(seq 50); do
    levels=$(icon_levels "$name" || echo "- -")
    [[ $which == max ]] && value=${levels% *} || value=${levels#* }
    if [[ $value != - ]] && awk -v v="$value" -v l="$limit" -v o="$op" \
      'BEGIN { exit !((o == "<") ? v < l : v > l) }'; then
      echo "$name: $which $value $op $limit"
      return 0
    fi
    sleep 0.2
  done
  fail "$name: icon $which level $value, wanted $op $limit"
}

start_tray 0x202020
start_app "$ARTIFACTS/tunewell.log" "$program"
trap 'stop_tray; stop_started' EXIT
wait_for 30 "tray icon appears" tray_shown

# A dark panel that names white: the glyph is drawn white.
"$set_colours" ffffff
level_is dark-panel-white max ">" 0.8
# The tray names black instead: the glyph follows.
"$set_colours" 000000
level_is dark-panel-black max "<" 0.3

# A light panel that names black.
stop_tray
start_tray 0xe0e0e0
"$set_colours" 000000
wait_for 30 "tray icon on the new tray" tray_shown
level_is light-panel-black min "<" 0.2
"$set_colours" ffffff
level_is light-panel-white min ">" 0.7

end_app
echo "tray colours e2e: all checks passed"

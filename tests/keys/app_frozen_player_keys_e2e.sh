#!/usr/bin/env bash
# Taps of the next key stay jumps while another player is frozen: mpv plays
# a two-track playlist (the keys' target), a second mpv is paused and then
# stopped with SIGSTOP, so that every read of the players waits on it and
# the engine is busy while the keys go down and up. Taps come in pairs
# 0.3 s apart, the second while the engine still handles the first. Every
# tap must jump forward in the first track (playerctl reads the target);
# none may skip to the next track.
#
#   app_frozen_player_keys_e2e.sh TUNEWELL [TAPS]
set -euo pipefail
source "$(dirname "$0")/../e2e/app_lib.sh"
app_bin=$1
taps=${2:-20}
log="$ARTIFACTS/tunewell.log"
media="$SESSION_DIR/media"
config="$HOME/.config/com.orvane.tunewell"
mkdir -p "$media" "$config"

frozen=""
trap '[[ -n "$frozen" ]] && kill -CONT "$frozen" 2>/dev/null; stop_started' EXIT

# Jumps of 5 s, the other settings at their defaults (holds of 600 ms).
echo '{"forwardSeconds": 5}' >"$config/settings.json"
sox -n -r 8000 -c 1 "$media/one.wav" synth 600 sine 440
sox -n -r 8000 -c 1 "$media/two.wav" synth 600 sine 660
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video \
  "$media/one.wav" "$media/two.wav" >/dev/null 2>&1 &
pids+=($!)
players() { playerctl -l 2>/dev/null | grep '^mpv' | sort; }
wait_for 15 "the target on the bus" bash -c "playerctl -l 2>/dev/null | grep -q '^mpv'"
target=$(players)
track() { playerctl -p "$target" metadata xesam:url; }
position() { playerctl -p "$target" position; }

mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --pause \
  "$media/two.wav" >/dev/null 2>&1 &
frozen=$!
pids+=("$frozen")
two_players() { [[ $(players | wc -l) -eq 2 ]]; }
wait_for 15 "the other player on the bus" two_players

start_app "$log" "$app_bin"
wait_for 30 "tray icon" tray_shown
# The engine lists the target once its reader has seen it.
passed_on() { grep -c "No media session, passed" "$log" || true; }
jumps() { grep -c "$target[^:]*: +5 s" "$log" || true; }
for _ in $(seq 20); do
  before=$(jumps)
  xdotool key XF86AudioNext
  wait_until 5 bash -c "[[ \$(grep -c '$target[^:]*: +5 s\|No media session' '$log') -gt $((before + $(passed_on))) ]]" || true
  [[ $(jumps) -gt $before ]] && break
done
[[ $(jumps) -gt 0 ]] || fail "a tap never reached the target"

kill -STOP "$frozen"
sleep 1
start=$(position)
first=$(jumps)
for _ in $(seq $((taps / 2))); do
  xdotool key XF86AudioNext
  sleep 0.3
  xdotool key XF86AudioNext
  sleep 3
done
wait_until 30 bash -c "[[ \$(grep -c '$target[^:]*: +5 s' '$log') -ge $((first + taps)) ]]" || true
jumped=$(($(jumps) - first))
skipped=$(grep -c "Next track" "$log" || true)
end=$(position)
echo "with a frozen player: $jumped of $taps taps jumped, $skipped skipped the track;" \
  "the target went from $start s to $end s on $(basename "$(track)")"
[[ $skipped -eq 0 ]] || fail "$skipped taps skipped the track"
[[ "$(track)" == *one.wav ]] || fail "the target left its first track"
[[ $jumped -eq $taps ]] || fail "$jumped of $taps taps jumped"
awk -v s="$start" -v e="$end" -v n="$taps" 'BEGIN { exit !(e >= s + 5 * n) }' ||
  fail "the target moved from $start s to $end s, less than $taps jumps of 5 s"
kill -CONT "$frozen"
frozen=""
end_app
echo "app_frozen_player_keys_e2e: 1 passed, 0 failed"

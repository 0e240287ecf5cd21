#!/usr/bin/env bash
# The keyboard's media keys acting on a real player, inside app_session.sh:
# mpv plays a two-track playlist on the session bus; a tap of next jumps
# forward in the track, a tap of previous back, a hold of next skips to the
# next track.
#
#   app_mpv_keys_e2e.sh TUNEWELL
set -euo pipefail
source "$(dirname "$0")/../e2e/app_lib.sh"
app_bin=$1
log="$ARTIFACTS/tunewell.log"
media="$SESSION_DIR/media"
mkdir -p "$media"
fail() {
  echo "app_mpv_keys_e2e: $*" >&2
  cat "$log" >&2 || true
  exit 1
}

position() { playerctl -p mpv position; }
track() { playerctl -p mpv metadata xesam:url; }
on_track() { [[ "$(track)" == *"$1" ]]; }

sox -n -r 8000 -c 1 "$media/one.wav" synth 300 sine 440
sox -n -r 8000 -c 1 "$media/two.wav" synth 300 sine 660
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video \
  "$media/one.wav" "$media/two.wav" >/dev/null 2>&1 &
pids+=($!)
wait_until 15 on_track one.wav || fail "mpv did not come up on the bus"

start_app "$log" "$app_bin"
# The first start ends by opening the settings window.
wait_until 30 xdotool search --onlyvisible --name "^Orvane Media Controller$" ||
  fail "the app did not start"

next_tap_jumps_mpv "$log" ||
  fail "a tap of next did not jump forward from $tap_start (now $(position))"
on_track one.wav || fail "a tap of next changed the track"

jumped=$(position)
below() { awk -v p="$(position)" -v max="$1" 'BEGIN { exit !(p <= max) }'; }
xdotool key XF86AudioPrev
wait_until 10 below "$(awk -v s="$jumped" 'BEGIN { print s - 10 }')" ||
  fail "a tap of previous did not jump back from $jumped (now $(position))"

xdotool keydown XF86AudioNext
sleep 1.2
xdotool keyup XF86AudioNext
wait_until 10 on_track two.wav || fail "a hold of next did not skip the track ($(track))"
end_app
echo "app_mpv_keys_e2e: 1 passed, 0 failed"

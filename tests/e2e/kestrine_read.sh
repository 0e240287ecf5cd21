#!/usr/bin/env bash
# A Kestrine read through an installed copy of its script and framework:
# mpv plays on the session bus and `get --bundle-id=*` lists it, which needs
# the now-playing service that the framework finds beside itself.
#   kestrine_read.sh PARTS_FOLDER   (inside app_session.sh)
set -euo pipefail
parts=$1
media="$SESSION_DIR/media"
mkdir -p "$media"
sox -n -r 8000 -c 1 "$media/tone.wav" synth 120 sine 440
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video \
  "$media/tone.wav" >/dev/null 2>&1 &
player=$!
trap 'kill $player 2>/dev/null || true; wait $player 2>/dev/null || true' EXIT
for _ in $(seq 150); do
  [[ "$(playerctl -p mpv status 2>/dev/null)" == Playing ]] && break
  sleep 0.1
done
unset KESTRINE_MEDIAREMOTE_FRAMEWORK
out=$(/usr/bin/perl "$parts/kestrine.pl" "$parts/Kestrine.framework" get --bundle-id='*' \
  --now --no-artwork)
echo "$out" >"$ARTIFACTS/kestrine-get.json"
if [[ "$out" != *'"bundleIdentifier":"mpv"'* ]]; then
  echo "FAILED: the installed Kestrine does not list mpv: $out" >&2
  exit 1
fi
echo "kestrine read: mpv listed"

#!/usr/bin/env bash
# Wall time of one all-apps read with three mpv players, side by side with
# playerctl doing the same work (every player's metadata). Prints figures;
# asserts nothing. Usage: adapter/bench/all_apps_read.sh [build dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-30}
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${BENCH_PRIVATE_BUS:-}" ]; then
  exec env BENCH_PRIVATE_BUS=1 dbus-run-session -- "$0" "$build" "$runs"
fi
bin=$(cd "$build/bin" && pwd)
dir=$(mktemp -d)
export XDG_RUNTIME_DIR=$dir
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
sox -n -r 8000 -c 1 "$dir/tone.wav" synth 300 sine 440
for i in 1 2 3; do
  mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
    --force-media-title="Song $i" "$dir/tone.wav" >/dev/null 2>&1 &
done
for _ in $(seq 100); do
  [ "$(playerctl -l 2>/dev/null | wc -l)" -ge 3 ] && break
  sleep 0.1
done
sleep 0.5

kestrine=(/usr/bin/perl "$bin/kestrine.pl" "$bin/Kestrine.framework" get '--bundle-id=*' --now --no-artwork)
reference=(playerctl --all-players metadata)
[ "$("${kestrine[@]}" | grep -o '"processIdentifier"' | wc -l)" -eq 3 ] || { echo "kestrine does not see 3 players"; exit 1; }

# Median of N runs, in milliseconds; the two commands alternate.
declare -a k_times r_times
for _ in $(seq "$runs"); do
  t0=$(date +%s%N); "${kestrine[@]}" >/dev/null; t1=$(date +%s%N)
  "${reference[@]}" >/dev/null; t2=$(date +%s%N)
  k_times+=($(( (t1 - t0) / 1000 ))); r_times+=($(( (t2 - t1) / 1000 )))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
k=$(median "${k_times[@]}"); r=$(median "${r_times[@]}")
printf 'all-apps read, 3 mpv players, median of %d runs\n' "$runs"
awk -v k="$k" -v r="$r" 'BEGIN {
  printf "  kestrine.pl get --bundle-id=* --now --no-artwork  %8.2f ms\n", k / 1000
  printf "  playerctl --all-players metadata                 %8.2f ms\n", r / 1000
  printf "  ratio kestrine / playerctl                       %8.2f\n", k / r
}'

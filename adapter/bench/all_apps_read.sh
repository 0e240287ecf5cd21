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

# Medians of N runs (wall and CPU time, in milliseconds); the two commands
# alternate so that both see the same load.
declare -a k_wall r_wall k_cpu r_cpu
timed() {  # prints "wall_us cpu_ms" of one run (CPU time comes in 10 ms steps)
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%U %S' -o "$dir/time" "$@" >/dev/null
  t1=$(date +%s%N)
  awk -v w=$(( (t1 - t0) / 1000 )) '{ printf "%d %d\n", w, ($1 + $2) * 1000 }' "$dir/time"
}
for _ in $(seq "$runs"); do
  read -r w c < <(timed "${kestrine[@]}"); k_wall+=("$w"); k_cpu+=("$c")
  read -r w c < <(timed "${reference[@]}"); r_wall+=("$w"); r_cpu+=("$c")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
kw=$(median "${k_wall[@]}"); rw=$(median "${r_wall[@]}")
kc=$(median "${k_cpu[@]}"); rc=$(median "${r_cpu[@]}")
printf 'all-apps read, 3 mpv players, median of %d runs (wall / CPU, ms)\n' "$runs"
awk -v kw="$kw" -v rw="$rw" -v kc="$kc" -v rc="$rc" 'BEGIN {
  printf "  kestrine.pl get --bundle-id=* --now --no-artwork  %6.1f / %4d\n", kw / 1000, kc
  printf "  playerctl --all-players metadata                 %6.1f / %4d\n", rw / 1000, rc
  printf "  ratio kestrine / playerctl                       %6.2f / %4.2f\n", kw / (rw ? rw : 1), kc / (rc ? rc : 1)
}'

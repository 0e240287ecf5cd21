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

# Wall time of each command, in microseconds, taken by the shell itself
# (no timing process beside the command). The commands alternate so that all
# see the same load; medians of N runs. Besides the two reads: perl's own
# start, and the read's start without a bus (script, library load, threads),
# which split the read's time into start-up and bus work.
perl_only=(/usr/bin/perl -e '')
# Without env(1), whose own start would count.
read_without_bus() { DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "${kestrine[@]}"; }
declare -a k_wall r_wall p_wall n_wall ratio
timed() {  # sets `took`
  local t0=${EPOCHREALTIME/[.,]/}
  "$@" >/dev/null 2>&1
  took=$(( ${EPOCHREALTIME/[.,]/} - t0 ))
}
for _ in $(seq "$runs"); do
  timed "${kestrine[@]}"; k_wall+=("$took")
  timed "${reference[@]}"; r_wall+=("$took")
  ratio+=("$(awk -v k="${k_wall[-1]}" -v r="$took" 'BEGIN { printf "%.4f", k / r }')")
  timed "${perl_only[@]}"; p_wall+=("$took")
  timed read_without_bus; n_wall+=("$took")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
kw=$(median "${k_wall[@]}"); rw=$(median "${r_wall[@]}"); pr=$(median "${ratio[@]}")
pw=$(median "${p_wall[@]}"); nw=$(median "${n_wall[@]}")
printf 'all-apps read, 3 mpv players, median wall time of %d runs (ms)\n' "$runs"
awk -v kw="$kw" -v rw="$rw" -v pw="$pw" -v nw="$nw" -v pr="$pr" 'BEGIN {
  printf "  kestrine.pl get --bundle-id=* --now --no-artwork  %6.1f\n", kw / 1000
  printf "  playerctl --all-players metadata                 %6.1f\n", rw / 1000
  printf "  ratio kestrine / playerctl, median of the pairs  %6.2f\n", pr
  printf "where the read'"'"'s time goes:\n"
  printf "  perl alone                                       %6.1f\n", pw / 1000
  printf "  start without a bus (script, libraries, threads) %6.1f\n", nw / 1000
  printf "  bus work (the read less its start)               %6.1f\n", (kw - nw) / 1000
}'

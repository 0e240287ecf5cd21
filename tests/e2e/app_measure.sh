#!/usr/bin/env bash
# Prints tunewell's start-up time (launch to tray icon) and its memory at
# rest (PSS of tunewell and its web processes), under a private desktop:
#   tests/e2e/app_session.sh --tray -- tests/e2e/app_measure.sh build/bin/tunewell [RUNS]
# Each run starts from an existing settings.json, as a usual start does.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$(realpath "$1")
runs=${2:-3}

# A first start writes settings.json; it is not measured.
"$program" >/dev/null 2>&1 &
app=$!
wait_for 30 "first start" tray_shown
kill $app; wait $app 2>/dev/null || true

for run in $(seq "$runs"); do
  wait_for 10 "tray icon gone" bash -c '! xwininfo -root -tree | grep -q "(\"tray\" \"tray\")"'
  started=$(date +%s%N)
  "$program" >/dev/null 2>&1 &
  app=$!
  wait_for 30 "tray icon" tray_shown
  echo "run $run: launch to tray icon $((($(date +%s%N) - started) / 1000000)) ms"
  sleep 10  # at rest: pages loaded, nothing shown
  total=0
  for pid in $app $(pgrep -P $app || true); do
    pss=$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    echo "  $(cat /proc/$pid/comm 2>/dev/null) (pid $pid): ${pss} kB PSS"
    total=$((total + pss))
  done
  echo "run $run: memory at rest ${total} kB PSS in all"
  kill $app; wait $app 2>/dev/null || true
done

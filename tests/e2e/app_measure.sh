#!/usr/bin/env bash
# Prints tunewell's start-up time (launch to tray icon), its memory at rest
# (PSS of tunewell and of every process it started: web processes, the
# now-playing reader) and the time from a click on the tray icon to the
# mixer panel drawn with its sessions (an mpv player plays meanwhile), under
# a private desktop (MEASURE_DETAIL=N also lists each process's N largest
# mappings):
#   tests/e2e/app_session.sh --tray -- tests/e2e/app_measure.sh \
#     build/bin/tunewell [RUNS [build/bench/panel_timer]]
# Each run starts from an existing settings.json, as a usual start does.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$(realpath "$1")
runs=${2:-3}
timer=${3:-$(dirname "$program")/../bench/panel_timer}

media="$SESSION_DIR/media"
mkdir -p "$media"
sox -n -r 8000 -c 1 "$media/tone.wav" synth 600 sine 440
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
  "$media/tone.wav" >/dev/null 2>&1 &
pids+=($!)

# The process and all its descendants.
family() {
  local pid
  echo "$1"
  for pid in $(pgrep -P "$1" || true); do family "$pid"; done
}

# The N largest mappings of a process by PSS: PSS, USS and RSS in kB, name
# (with MEASURE_DETAIL=N in the environment).
mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anonymous]"; next }
       /^Rss:/ { rss[name] += $2 } /^Pss:/ { pss[name] += $2 }
       /^Private_(Clean|Dirty):/ { uss[name] += $2 }
       END { for (k in pss) printf "    %7d %7d %7d  %s\n", pss[k], uss[k], rss[k], k }' \
    "/proc/$1/smaps" 2>/dev/null | sort -rn | awk -v n="$2" 'NR <= n'
}

# A first start writes settings.json; it is not measured.
start_app "$ARTIFACTS/measure-first.log" "$program"
wait_for 30 "first start" tray_shown
end_app

for run in $(seq "$runs"); do
  wait_for 10 "tray icon gone" bash -c '! xwininfo -root -tree | grep -q "(\"tray\" \"tray\")"'
  started=$(date +%s%N)
  start_app "$ARTIFACTS/measure-$run.log" "$program"
  wait_for 30 "tray icon" tray_shown
  echo "run $run: launch to tray icon $((($(date +%s%N) - started) / 1000000)) ms"
  sleep 10  # at rest: pages loaded, nothing shown
  # PSS shares the libraries' pages among every process that maps them,
  # also other programs' (other WebKit apps): USS, the pages of this
  # process alone, does not depend on what else runs.
  total=0 total_uss=0 total_rss=0
  for pid in $(family $app); do
    read -r pss uss rss < <(awk '/^Rss:/{r=$2} /^Pss:/{p=$2} /^Private_(Clean|Dirty):/{u+=$2}
      END{print p+0, u+0, r+0}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo "0 0 0")
    echo "  $(cat /proc/$pid/comm 2>/dev/null) (pid $pid): ${pss} kB PSS, ${uss} kB USS, ${rss} kB RSS"
    total=$((total + pss)) total_uss=$((total_uss + uss)) total_rss=$((total_rss + rss))
    if [[ -n "${MEASURE_DETAIL:-}" ]]; then mappings "$pid" "$MEASURE_DETAIL"; fi
  done
  echo "run $run: memory at rest ${total} kB PSS, ${total_uss} kB USS, ${total_rss} kB RSS in all"
  once=$(python3 "$(dirname "$0")/resident_once.py" $(family $app) || true)
  if [[ -n "$once" ]]; then echo "run $run: memory at rest $once"; fi
  if [[ -x "$timer" ]]; then
    read -r x y w h < <(tray_rect)
    for click in first second; do
      echo "run $run: $click click: $("$timer" $((x + w / 2)) $((y + h / 2)))"
      click_tray 1  # put it away
      wait_for 10 "panel hidden" window_hidden "Volume"
      sleep 0.5
    done
  fi
  end_app
done

#!/usr/bin/env bash
# Prints, side by side with a peer, how light and quick tunewell is with two
# mpv players playing:
#  - CPU of tunewell and every process it started (web processes, the
#    now-playing reader, adapter runs), in % of one core over WINDOW seconds,
#    at rest and with the mixer panel open;
#  - the time from a media key tap (xdotool key XF86AudioNext) to the
#    player's SetPosition call on the bus, against the time from
#    `playerctl position 30+` to its Seek call, in the same session.
# Run it in a private desktop:
#   tests/e2e/app_session.sh --tray --timeout 900 -- \
#     tests/e2e/app_speed.sh build/bin/tunewell [RUNS [WINDOW]]
# KEY_TRACE=1 also prints the bus messages of one more tap: each adapter run
# shows as a new connection (Hello) followed by its reads or its call.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$(realpath "$1")
runs=${2:-3}
window=${3:-30}
taps=9

media="$SESSION_DIR/media"
mkdir -p "$media"
sox -n -r 8000 -c 1 "$media/tone.wav" synth 900 sine 440
for _ in 1 2; do
  mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
    "$media/tone.wav" >/dev/null 2>&1 &
  pids+=($!)
done

monitor_log="$SESSION_DIR/bus.log"
dbus-monitor --profile >"$monitor_log" 2>/dev/null &
pids+=($!)

# Clock ticks of a process and of its reaped children (user + system).
ticks_of() { awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
family() {
  echo "$1"
  descendants "$1"
}
family_ticks() {
  local sum=0 pid
  for pid in $(family "$1"); do sum=$((sum + $(ticks_of "$pid"))); done
  echo "$sum"
}
# "TID SWITCHES" for each thread of the app's family: the times it was
# switched in (each wake-up of a waiting thread is one).
family_switches() {
  local pid task
  for pid in $(family "$1"); do
    for task in /proc/"$pid"/task/*; do
      awk -v tid="${task##*/}" '/^(non)?voluntary_ctxt_switches/ { sum += $2 }
        END { if (NR) print tid, sum }' "$task/status" 2>/dev/null || true
    done
  done
}
# "CPU WAKEUPS": % of one core used by the app's family over $window seconds
# and its threads' wake-ups per second. A descendant that ends inside the
# window is counted through its parent's reaped time (its wake-ups are not);
# a thread that starts inside it counts from 0.
cpu_percent() {
  local t0 t1 s0 s1
  t0=$(family_ticks "$1")
  family_switches "$1" >"$SESSION_DIR/switches.0"
  s0=$(date +%s%N)
  sleep "$window"
  t1=$(family_ticks "$1")
  family_switches "$1" >"$SESSION_DIR/switches.1"
  s1=$(date +%s%N)
  awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v ns=$((s1 - s0)) '
    FNR == NR { before[$1] = $2; next }
    { woke += $2 - before[$1] }
    END { printf "%.1f %.0f\n", 100 * d / hz / (ns / 1e9), woke / (ns / 1e9) }' \
    "$SESSION_DIR/switches.0" "$SESSION_DIR/switches.1"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Milliseconds from $1 (seconds since the epoch) to the first method call
# named $2 on the bus after it, or nothing within 3 s.
bus_call_after() {
  local start=$1 member=$2 found
  for _ in $(seq 30); do
    found=$(awk -v s="$start" -v m="$member" \
      '$1 == "mc" && $2 >= s && $NF == m { printf "%.1f\n", ($2 - s) * 1000; exit }' "$monitor_log")
    if [[ -n "$found" ]]; then
      echo "$found"
      return
    fi
    sleep 0.1
  done
}

key_latency() {
  local start
  start=$(date +%s.%N)
  xdotool key XF86AudioNext
  bus_call_after "$start" SetPosition
}
# A tap as a hand makes it, the key down for 80 ms: from the release.
held_key_latency() {
  local start ms
  start=$(date +%s.%N)
  xdotool keydown XF86AudioNext sleep 0.08 keyup XF86AudioNext
  ms=$(bus_call_after "$start" SetPosition)
  [[ -n "$ms" ]] && awk -v ms="$ms" 'BEGIN { printf "%.1f\n", ms - 80 }'
}
peer_latency() {
  local start
  start=$(date +%s.%N)
  playerctl -p mpv position 30+
  bus_call_after "$start" Seek
}

# Every bus message and every adapter run from the last tap's start on.
key_trace() {
  local start=$1
  echo "trace of one tap (ms after the key, bus messages of the session):"
  awk -v s="$start" '$1 ~ /^(mc|mr|sig|err)$/ && $2 >= s && $2 < s + 1.5 {
      printf "  %7.1f %-3s %s %s %s\n", ($2 - s) * 1000, $1, $5, $(NF - 1), $NF }' "$monitor_log" |
    grep -v "NameAcquired\|PropertiesChanged\|NameOwnerChanged" | head -40
}

# A first start writes settings.json and shows the settings window; it is
# not measured.
start_app "$ARTIFACTS/first.log" "$program"
wait_for 30 "first start" tray_shown
end_app
wait_for 10 "tray icon gone" bash -c '! xwininfo -root -tree | grep -q "(\"tray\" \"tray\")"'
start_app "$ARTIFACTS/speed.log" "$program"
wait_for 30 "tray icon" tray_shown
wait_until 10 bash -c '[[ $(playerctl -l 2>/dev/null | wc -l) -ge 2 ]]' || fail "two players"
sleep 3

rest=() open=() open_wakeups=() keys=() held=() peers=()
for run in $(seq "$runs"); do
  read -r cpu _ < <(cpu_percent $app)
  rest+=("$cpu")
  click_tray 1
  wait_for 10 "panel shown" window_viewable "Volume"
  sleep 2
  read -r cpu wakeups < <(cpu_percent $app)
  open+=("$cpu")
  open_wakeups+=("$wakeups")
  click_tray 1
  wait_for 10 "panel hidden" window_hidden "Volume"
  sleep 2
  first_key=${#keys[@]}
  first_peer=${#peers[@]}
  for _ in $(seq "$taps"); do
    playerctl -a position 100 2>/dev/null || true
    sleep 1.2
    ms=$(key_latency)
    [[ -n "$ms" ]] && keys+=("$ms")
    sleep 1.2
    ms=$(held_key_latency)
    [[ -n "$ms" ]] && held+=("$ms")
    sleep 1.2
    ms=$(peer_latency)
    [[ -n "$ms" ]] && peers+=("$ms")
  done
  echo "run $run: CPU at rest ${rest[-1]} %, panel open ${open[-1]} % of one core (${open_wakeups[-1]} wake-ups/s)"
  # The load of the machine moves both figures; their ratio within one run
  # moves less.
  run_key=$(printf '%s\n' "${keys[@]:first_key}" | median)
  run_peer=$(printf '%s\n' "${peers[@]:first_peer}" | median)
  echo "run $run: key -> player median $run_key ms, playerctl $run_peer ms" \
    "($(awk -v k="$run_key" -v p="$run_peer" 'BEGIN { if (p > 0) printf "%.1f", k / p; else print "-" }')x)"
done

printf '\n%-34s %10s %10s\n' "" tunewell peer
printf '%-34s %10s %10s\n' "CPU at rest, % of one core" "$(printf '%s\n' "${rest[@]}" | median)" "-"
printf '%-34s %10s %10s\n' "CPU panel open, % of one core" "$(printf '%s\n' "${open[@]}" | median)" "-"
printf '%-34s %10s %10s\n' "wake-ups/s panel open" "$(printf '%s\n' "${open_wakeups[@]}" | median)" "-"
printf '%-34s %10s %10s\n' "key -> player, median ms" \
  "$(printf '%s\n' "${keys[@]}" | median)" "$(printf '%s\n' "${peers[@]}" | median)"
printf '%-34s %10s %10s\n' "80 ms tap: release -> player, ms" \
  "$(printf '%s\n' "${held[@]}" | median)" "-"
echo "key taps (ms): ${keys[*]}"
echo "80 ms taps (ms): ${held[*]}"
echo "playerctl seeks (ms): ${peers[*]}"
if [[ -n "${KEY_TRACE:-}" ]]; then
  start=$(date +%s.%N)
  xdotool key XF86AudioNext
  sleep 1.5
  key_trace "$start"
fi

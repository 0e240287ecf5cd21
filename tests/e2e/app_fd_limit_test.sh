#!/usr/bin/env bash
# The app under a desktop's usual descriptor limit (1024) against 300 idle
# connections to its browser tabs server, opened at once and held: the app
# stays up, holds a bounded number of descriptors, serves at most 32 of them
# and closes the rest at once, closes the served ones after its handshake
# deadline, serves a bridge that connects meanwhile within seconds and keeps
# its log short.
# Run by app_session.sh; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
peers="$(dirname "$0")/tab_peers.py"
log="$ARTIFACTS/tunewell.log"
report="$SESSION_DIR/held"
idle=300


descriptors() { ls "/proc/$app/fd" | wc -l; }
# The app's descriptors of connections to its tab server (the listener
# left out): the inodes of 127.0.0.1:17348's other sockets among its own.
tab_sockets() {
  local inodes
  inodes=$(awk '$2 ~ /:43C4$/ && $4 != "0A" {print $10}' /proc/net/tcp | sort -u)
  [[ -z "$inodes" ]] && { echo 0; return; }
  find "/proc/$app/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null |
    tr -dc '0-9\n' | grep -cxF -f <(echo "$inodes") || true
}
app_up() { kill -0 "$app" 2>/dev/null; }

start_app "$log" prlimit --nofile=1024 -- "$program"
wait_for 30 "the tab server listening" grep -q "waiting for browser tabs on 127.0.0.1:17348" "$log"
sleep 2  # the rest of start-up
before=$(descriptors)
lines_before=$(wc -l <"$log")

python3 "$peers" hold "$idle" 20 "$report" &
pids+=($!)
if ! wait_until 10 grep -q "^opened $idle" "$report"; then
  app_up || fail "the app ended under $idle idle connections"
  fail "the idle connections did not open"
fi

# A bridge connects at once, while they are held.
python3 "$peers" client FdProbe 15 >"$SESSION_DIR/served" &
bridge=$!

# Peak while they are held, over the handshake deadline (5 s).
peak=$before
for _ in $(seq 30); do
  app_up || fail "the app ended under $idle idle connections"
  n=$(descriptors)
  if ((n > peak)); then peak=$n; fi
  sleep 0.1
done

wait "$bridge" || fail "a bridge was not served"
served=$(cat "$SESSION_DIR/served")
wait_for 5 "the bridge's hello in the log" grep -q "FdProbe connected" "$log"
wait_for 5 "the bridge's tab in the log" grep -q 'fdprobe tab 7: "FdProbe song"' "$log"

# Every idle connection closed by the app well before the holder lets go.
closed_all() { grep -q "^closed $idle " "$report"; }
wait_for 15 "all $idle idle connections closed" closed_all
closed_at=$(grep -m1 "^closed $idle " "$report" | cut -d' ' -f3)
# Served: still open 2 s after opening, well past "at once" and well before
# the handshake deadline, as the holder saw them (a sample of the app's own
# sockets may catch one between its accept and its close).
closed_early=$(awk '$1 == "closed" && $3 >= 2.0 { print $2; exit }' "$report")
[[ -n "$closed_early" ]] || fail "no report of the idle connections 2 s after opening"
held=$((idle - closed_early))

app_up || fail "the app ended"
no_tab_sockets() { [[ "$(tab_sockets)" == 0 ]]; }
wait_until 10 no_tab_sockets || fail "$(tab_sockets) tab server connections still held"
after=$(descriptors)
lines=$(($(wc -l <"$log") - lines_before))

echo "descriptors: $before before, $peak at most under $idle idle connections, $after after"
echo "idle connections served: $held; all closed ${closed_at} s after opening"
echo "bridge served after ${served} s"
echo "log lines during the attack: $lines"
((held <= 32)) || fail "$held connections held at once"
((peak < before + 200)) || fail "$peak descriptors held under $idle idle connections (from $before)"
((lines <= 40)) || fail "$lines log lines for $idle idle connections"

end_app
echo "app_fd_limit: 1 passed, 0 failed"

#!/usr/bin/env bash
# A bridge that says hello 20000 times on one connection, then reports a
# tab: the app writes a few "connected" lines, not one each, its log file
# still holds its start-up lines, and the tab reaches it.
#
# Runs inside app_session.sh (display, session bus, HOME) inside netns.sh.
#
#   app_flood_e2e.sh TUNEWELL
set -euo pipefail
source "$(dirname "$0")/../../e2e/app_lib.sh"
program=$1
peers="$(dirname "$0")/../../e2e/tab_peers.py"
log="$ARTIFACTS/tunewell.log"
file="$HOME/.local/share/com.orvane.tunewell/logs/tunewell.log"
greetings=20000

start_app "$log" "$program"
started="waiting for browser tabs on 127.0.0.1:17348"
wait_for 30 "the tab server listening" grep -q "$started" "$log"
wait_for 5 "the log file" grep -q "$started" "$file"

python3 "$peers" flood Flooder "$greetings" || fail "the flooding bridge was not served"
wait_for 10 "the flooder's tab" grep -q 'flooder tab 7: "Flooder song"' "$log"

connected=$(grep -c "Flooder connected" "$log" || true)
echo "\"connected\" lines for $greetings greetings: $connected"
((connected >= 1)) || fail "no \"connected\" line at all"
((connected <= 100)) || fail "$connected \"connected\" lines for $greetings greetings"
grep -q "$started" "$file" || fail "the log file lost its start-up lines"

alive "$app" || fail "the app ended under the flood"
end_app
echo "browser_tabs_app_flood: 1 passed, 0 failed"

#!/usr/bin/env bash
# The media keys in the running app, inside app_session.sh: the app starts
# while another client holds a media key (and says so), takes the keys once
# that client goes, and then hands the keys to its engine, which passes them
# on when it has no media session.
#
#   app_keys_e2e.sh TUNEWELL GRAB_HOLDER
set -euo pipefail
source "$(dirname "$0")/../e2e/app_lib.sh"
app_bin=$1
holder_bin=$2
log="$ARTIFACTS/tunewell.log"
# Waits up to $2 seconds for the log to hold the text $1.
wait_for_log() {
  for _ in $(seq $(($2 * 10))); do
    if grep -qF -- "$1" "$log" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "app_keys_e2e: not in the log after $2 s: $1" >&2
  cat "$log" >&2 || true
  return 1
}

"$holder_bin" >"$ARTIFACTS/holder.out" &
holder=$!
pids+=("$holder")
for _ in $(seq 50); do grep -q held "$ARTIFACTS/holder.out" && break; sleep 0.1; done
grep -q held "$ARTIFACTS/holder.out"

start_app "$log" "$app_bin"
wait_for_log "media keys not intercepted: Another program holds the media keys, so Orvane Media Controller can't catch them." 30

# Start-up ends by opening the settings window (there was a hook error); by
# then the app has started its watcher, and the holder can go.
for _ in $(seq 300); do
  xdotool search --onlyvisible --name "^Orvane Media Controller$" >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --onlyvisible --name "^Orvane Media Controller$" >/dev/null
kill "$holder"
wait_for_log "Accessibility permission granted, media keys intercepted" 10

xdotool key XF86AudioPlay
wait_for_log "No media session, passed play/pause through" 10
xdotool key XF86AudioNext
wait_for_log "No media session, passed Next through" 10
xdotool key XF86AudioRewind
wait_for_log "No media session, passed Prev through" 10
end_app
echo "app_keys_e2e: 1 passed, 0 failed"

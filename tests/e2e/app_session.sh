#!/usr/bin/env bash
# Runs a command in a private desktop session and cleans up after it:
# Xvfb on a display of its own, a private D-Bus session bus, HOME and the
# XDG folders in a temporary folder, and with --tray `trayer` as tray host.
#
#   app_session.sh [--tray] [--artifacts DIR] [--timeout S] -- COMMAND...
#
# COMMAND sees DISPLAY, HOME, ARTIFACTS (created, emptied of an earlier
# run's files) and SESSION_DIR. A crash of a program of ours during the
# session (its fatal-signal line or the C++ runtime's in the app's log or in
# the logs under ARTIFACTS) fails the session, whatever COMMAND says.
set -euo pipefail

tray=0
artifacts=""
limit=90
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tray) tray=1; shift ;;
    --artifacts) artifacts="$2"; shift 2 ;;
    --timeout) limit="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

session=$(mktemp -d /tmp/tw-session.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$session"
}
trap cleanup EXIT

# A display of its own. Tests run in PID namespaces of their own, where Xvfb
# cannot tell a live lock file of another namespace from a stale one, so two
# servers could share a number (and its compiled keymap). The number is
# claimed with flock on a file of our own, held by this script and the server
# for their lives; an X lock file left in that range is stale once we hold it.
display=""
for n in $(seq 300 899); do
  exec {claim}>"/tmp/.tw-display-$n.lock"
  if flock -n "$claim"; then
    display=$n
    break
  fi
  exec {claim}>&-
done
if [[ -z "$display" ]]; then
  echo "app_session: no free display" >&2
  exit 1
fi
rm -f "/tmp/.X$display-lock" "/tmp/.X11-unix/X$display"
# The server writes its number to the pipe once it accepts clients. It must
# not reset when its last client leaves: a client that connects during the
# reset is refused (trayer, started while a poll's xdotool comes and goes).
exec {ready}<> <(:)
Xvfb ":$display" -displayfd "$ready" -noreset -screen 0 1280x800x24 -nolisten tcp \
  >"$session/xvfb.log" 2>&1 &
pids+=($!)
started=""
if ! read -r -t 15 -u "$ready" started || [[ "$started" != "$display" ]]; then
  echo "app_session: Xvfb did not start" >&2
  cat "$session/xvfb.log" >&2
  exit 1
fi
exec {ready}<&-
export DISPLAY=":$display"

mkdir -p "$session/home" "$session/run"
chmod 700 "$session/run"
export HOME="$session/home" XDG_RUNTIME_DIR="$session/run" SESSION_DIR="$session"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1 GTK_A11Y=none

if [[ -n "$artifacts" ]]; then
  mkdir -p "$artifacts"
  find "$artifacts" -mindepth 1 -delete
  export ARTIFACTS="$artifacts"
else
  export ARTIFACTS="$session/artifacts"
  mkdir -p "$ARTIFACTS"
fi

if [[ $tray -eq 1 ]]; then
  trayer --edge top --align right --widthtype request --height 32 --iconspacing 4 \
    --SetDockType true --tint 0xdddddd --transparent true --alpha 0 \
    >"$session/trayer.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    xdotool search --class trayer >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

status=0
timeout --kill-after=5 "$limit" dbus-run-session -- "$@" || status=$?
if [[ $status -eq 124 ]]; then echo "app_session: timed out after ${limit}s" >&2; fi
crashed=$(grep -ahsE "fatal signal|terminate called" "$HOME"/.local/share/*/logs/*.log \
  "$ARTIFACTS"/*.log | head -3 || true)
if [[ -n "$crashed" ]]; then
  echo "app_session: a program crashed: $crashed" >&2
  if [[ $status -eq 0 ]]; then status=1; fi
fi
# A failed run keeps the session's own logs beside the test's artifacts.
if [[ $status -ne 0 && -n "$artifacts" ]]; then
  cp "$session"/*.log "$artifacts/" 2>/dev/null || true
  echo "app_session: artifacts in $artifacts" >&2
fi
exit $status

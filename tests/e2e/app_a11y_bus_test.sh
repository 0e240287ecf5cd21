#!/usr/bin/env bash
# An accessibility bus that never answers (its name owned by a process that
# reads nothing) does not hold the app: on a first start the tray icon and
# the settings window show, and the icon's menu quits the app, all while the
# bus keeps silent.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
log="$ARTIFACTS/tunewell.log"

/usr/bin/python3 -c 'import dbus, time
bus = dbus.SessionBus()
bus.request_name("org.a11y.Bus")
print("owned", flush=True)
time.sleep(600)' >"$SESSION_DIR/a11y" &
pids+=($!)
wait_for 10 "the silent accessibility bus" grep -q owned "$SESSION_DIR/a11y"

started=$SECONDS
start_app "$log" "$program"
wait_for 60 "tray icon while the accessibility bus keeps silent" tray_shown
# The web engine's own wait for that bus is 30 s: an icon that waited for it
# came after that.
took=$((SECONDS - started))
echo "tray icon after ${took}s"
((took < 25)) || fail "the tray icon waited for the accessibility bus (${took}s)"
wait_for 10 "settings window on first start" window_viewable "Orvane Media Controller"
shot silent-a11y-bus

# "Quit" is the menu's last item.
open_menu
xdotool key Up Return
app_ended_cleanly
echo "app a11y bus e2e: all checks passed"

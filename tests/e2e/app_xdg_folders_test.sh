#!/usr/bin/env bash
# The app's folders when the XDG variables are not what they should be, with
# trayer as tray host:
# - XDG_CONFIG_HOME and XDG_DATA_HOME relative: the app comes up and keeps
#   settings.json under ~/.config and its log under ~/.local/share, nothing
#   in its working folder;
# - XDG_RUNTIME_DIR missing, then a read-only file system: the log says why
#   and where the runtime files go instead (a folder of ours with mode 0700
#   in $TMPDIR), and a tap of next jumps mpv (playerctl sees it).
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$(realpath "$1")
cwd="$SESSION_DIR/cwd"
export TMPDIR="$SESSION_DIR/tmp"
mkdir -p "$cwd" "$TMPDIR"
own="$TMPDIR/ovn-runtime-$(id -u)"

sox -n -r 8000 -c 1 "$SESSION_DIR/tone.wav" synth 900 sine 440
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
  "$SESSION_DIR/tone.wav" >/dev/null 2>&1 &
pids+=($!)
wait_for 15 "mpv on the bus" mpv_position

# start_here NAME ENV...: the app in $cwd with the environment changes given
# (as env takes them: NAME=VALUE, or -u NAME).
start_here() {
  cd "$cwd"
  start_tunewell "$@"
  cd - >/dev/null
}
end_here() {
  end_app
  wait_for 10 "tray icon gone" bash -c '! xwininfo -root -tree | grep -q "(\"tray\" \"tray\")"'
}

start_here relative XDG_CONFIG_HOME=relative XDG_DATA_HOME=relative/data
wait_for 10 "settings.json under ~/.config" test -f "$HOME/.config/com.orvane.tunewell/settings.json"
wait_for 10 "the log under ~/.local/share" \
  test -s "$HOME/.local/share/com.orvane.tunewell/logs/tunewell.log"
next_tap_jumps_mpv "$log" || fail "a tap of next jumps mpv forward (relative folders)"
end_here
[[ -z "$(ls -A "$cwd")" ]] || fail "nothing in the working folder: $(ls -A "$cwd")"

start_here no-runtime -u XDG_RUNTIME_DIR
file_has "$log" "XDG_RUNTIME_DIR is not set: the app's runtime files go to $own" ||
  fail "the missing runtime folder is logged"
[[ $(stat -c %a "$own") == 700 ]] || fail "the folder of our own has mode 700"
next_tap_jumps_mpv "$log" || fail "a tap of next jumps mpv forward (no XDG_RUNTIME_DIR)"
end_here

# The file systems are mounted in the test's own mount namespace (netns.sh).
readonly_run="$SESSION_DIR/readonly-run"
mkdir -p "$readonly_run"
mount -t tmpfs -o size=1m,mode=700 tmpfs "$readonly_run"
mount -o remount,ro "$readonly_run"
start_here read-only XDG_RUNTIME_DIR="$readonly_run"
file_has "$log" "XDG_RUNTIME_DIR $readonly_run cannot be written: Read-only file system (os error 30): the app's runtime files go to $own" ||
  fail "the read-only runtime folder is logged"
next_tap_jumps_mpv "$log" || fail "a tap of next jumps mpv forward (read-only XDG_RUNTIME_DIR)"
end_here
umount "$readonly_run"
echo "app xdg folders e2e: all checks passed"

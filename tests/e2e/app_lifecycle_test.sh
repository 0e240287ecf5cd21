#!/usr/bin/env bash
# The app at rest uses next to no CPU, and every way it ends is clean (exit
# status 0, no abort), whatever its threads are doing:
#   - a first start in an empty home (no ~/.config yet; the app and the
#     sound server's client make folders there): at most 2 % of a core over
#     10 s, then SIGTERM;
#   - a browser's folder made after the start: the native host is registered
#     there, then at most 2 % of a core over 10 s, then SIGTERM (3 times);
#   - Quit or SIGTERM while another program makes folders in ~/.config
#     (QUIT_RUNS times, 5 by default);
#   - SIGTERM while the Accessibility watcher waits for the keys another
#     client holds;
#   - SIGTERM while everything is busy: a player frozen under the engine, a
#     media key held down, a bridge and half-open connections on the tab
#     server, folders being made.
# CPU is read from /proc/<pid>/stat (the app's own threads).
# Run by app_session.sh --tray; $1 is the tunewell program, $2 the key grab
# holder.
set -euo pipefail
here="$(dirname "$0")"
source "$here/app_lib.sh"
program=$1
holder_bin=$2
peers="$here/tab_peers.py"
quit_runs=${QUIT_RUNS:-5}
config="$HOME/.config"
media="$SESSION_DIR/media"
mkdir -p "$media"
hz=$(getconf CLK_TCK)

frozen=""
maker=""
cleanup() {
  [[ -n "$frozen" ]] && kill -CONT "$frozen" 2>/dev/null || true
  [[ -n "$maker" ]] && kill "$maker" 2>/dev/null || true
  xdotool keyup XF86AudioNext 2>/dev/null || true
  stop_started
}
trap cleanup EXIT

# CPU time of a process's own threads so far, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# The share of a core the app used over the next $1 seconds, in percent.
cpu_percent_over() {
  local before after
  before=$(cpu_ticks "$app")
  sleep "$1"
  after=$(cpu_ticks "$app")
  awk -v t=$((after - before)) -v hz="$hz" -v s="$1" 'BEGIN { printf "%.1f", t * 100 / (hz * s) }'
}
at_most() { awk -v v="$1" -v max="$2" 'BEGIN { exit !(v <= max) }'; }

# Another program making folders in ~/.config, one every 10 ms.
start_making_folders() {
  (
    i=0
    while :; do
      mkdir -p "$config/busy-$i"
      i=$((i + 1))
      sleep 0.01
    done
  ) &
  maker=$!
}
stop_making_folders() {
  kill "$maker" 2>/dev/null || true
  wait "$maker" 2>/dev/null || true
  maker=""
  rm -rf "$config"/busy-*
}

# A sound server, as on a desktop: its first client makes ~/.config/pulse,
# after the app has started.
mkdir -p "$SESSION_DIR/audio"
cat >"$SESSION_DIR/audio/default.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=out
PA
pulseaudio -n -F "$SESSION_DIR/audio/default.pa" --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --realtime=no --high-priority=no --log-target=file:"$ARTIFACTS/pulse.log" &
pids+=($!)
wait_for 20 "pulseaudio answers" pactl info

# ---- a first start in an empty home ----
rm -rf "$config"  # pactl's own
[[ ! -e "$config" ]] || fail "the home has a config folder before the first start"
start_app "$ARTIFACTS/tunewell-first.log" "$program"
wait_for 30 "tray icon" tray_shown
wait_for 15 "settings window on a first start" window_viewable "Orvane Media Controller"
sleep 10  # at rest: the pages loaded and painted
cpu=$(cpu_percent_over 10)
echo "first start in an empty home: ${cpu} % of a core over 10 s"
at_most "$cpu" 2 || fail "first start: ${cpu} % of a core at rest"
end_app
echo "first start: SIGTERM ended the app with status $status"

# ---- a browser's folder made after the start ----
manifest="$config/chromium/NativeMessagingHosts/so.orvane.bridge.json"
for run in 1 2 3; do
  rm -rf "$config/chromium"
  log="$ARTIFACTS/tunewell-browser-$run.log"
  start_app "$log" "$program"
  wait_for 30 "tray icon ($run)" tray_shown
  wait_for 30 "the tab server ($run)" grep -q "waiting for browser tabs on 127.0.0.1:17348" "$log"
  mkdir -p "$config/chromium"
  wait_for 10 "the host registered in the new folder ($run)" test -s "$manifest"
  wait_for 5 "the registration logged ($run)" grep -q "registered .* for 1 browser" "$log"
  sleep 5  # at rest
  cpu=$(cpu_percent_over 10)
  echo "browser folder made after start ($run): ${cpu} % of a core over 10 s"
  at_most "$cpu" 2 || fail "after a browser's folder appeared: ${cpu} % of a core at rest"
  end_app
  echo "browser folder ($run): SIGTERM ended the app with status $status"
done

# ---- quitting while folders are being made ----
clean=0
for run in $(seq "$quit_runs"); do
  start_app "$ARTIFACTS/tunewell-quit-$run.log" "$program"
  start_making_folders
  wait_for 30 "tray icon (quit $run)" tray_shown
  sleep "0.$((RANDOM % 10))"
  if ((run % 2)); then
    end_app
    way=SIGTERM
  else
    open_menu  # "Quit" is the menu's last item
    xdotool key Up Return
    app_ended_cleanly
    way=Quit
  fi
  stop_making_folders
  clean=$((clean + 1))
  echo "quit $run ($way) while folders were being made: status $status"
done
echo "quits while folders were being made: $clean of $quit_runs clean"

# ---- SIGTERM while the Accessibility watcher waits ----
"$holder_bin" >"$SESSION_DIR/holder.out" &
holder=$!
pids+=("$holder")
wait_for 5 "another client holds a media key" grep -q held "$SESSION_DIR/holder.out"
log="$ARTIFACTS/tunewell-watcher.log"
start_app "$log" "$program"
wait_for 30 "the keys held elsewhere" grep -q "media keys not intercepted: Another program" "$log"
wait_for 30 "tray icon (watcher)" tray_shown
end_app
kill "$holder"
wait "$holder" 2>/dev/null || true
echo "SIGTERM while the Accessibility watcher waited: status $status"

# ---- SIGTERM while everything is busy ----
sox -n -r 8000 -c 1 "$media/one.wav" synth 600 sine 440
sox -n -r 8000 -c 1 "$media/two.wav" synth 600 sine 550
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
  --title=Playing "$media/one.wav" >/dev/null 2>&1 &
pids+=($!)
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
  --title=Frozen "$media/two.wav" >/dev/null 2>&1 &
frozen=$!
pids+=("$frozen")
two_players() { [[ $(playerctl -l 2>/dev/null | grep -c '^mpv') -ge 2 ]]; }
wait_for 15 "two players on the bus" two_players
log="$ARTIFACTS/tunewell-busy.log"
start_app "$log" "$program"
wait_for 30 "tray icon (busy)" tray_shown
wait_for 30 "the tab server (busy)" grep -q "waiting for browser tabs on 127.0.0.1:17348" "$log"
python3 "$peers" client Busy 15 60 >/dev/null &
pids+=($!)
wait_for 10 "a bridge connected" grep -q "Busy connected" "$log"
python3 "$peers" hold 20 60 "$SESSION_DIR/held" &
pids+=($!)
wait_for 10 "half-open connections" grep -q "^opened 20" "$SESSION_DIR/held"
kill -STOP "$frozen"
start_making_folders
xdotool key XF86AudioPrev
xdotool keydown XF86AudioNext
sleep 1
end_app
xdotool keyup XF86AudioNext
stop_making_folders
echo "SIGTERM with a frozen player, a held key, tab connections and folders being made:" \
  "status $status"
echo "app lifecycle e2e: all checks passed"

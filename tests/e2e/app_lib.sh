# Helpers for the app's end-to-end scripts (sourced; run inside app_session.sh).

# Also shows the end of the app's output ($log) when the test keeps one.
fail() {
  echo "FAILED: $*" >&2
  # What the screen showed then, beside the test's other artifacts.
  if [[ -n "${ARTIFACTS:-}" && -n "${DISPLAY:-}" ]]; then shot failed; fi
  if [[ -n "${log:-}" && -f "$log" ]]; then tail -30 "$log" >&2; fi
  exit 1
}

# Processes the script starts in the background go in `pids` (pids+=($!));
# the app goes through start_app. stop_started ends them and waits for
# them, and checks how every app started here ended (below); it is the EXIT
# trap unless the script sets a trap of its own that calls it.
pids=()
stop_started() {
  local pid problems=()
  for pid in "${!app_logs[@]}"; do
    if alive "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  for pid in "${!app_logs[@]}"; do
    end_problem "$pid" || problems+=("$problem")
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ ${#problems[@]} -gt 0 ]]; then
    printf 'FAILED: %s\n' "${problems[@]}" >&2
    exit 1
  fi
}
trap stop_started EXIT

# The app under test. start_app LOG COMMAND... starts COMMAND (the app, or
# a wrapper that execs it, such as prlimit) in the background with its
# output added to LOG, and sets `app`. However the test ends it, how it
# ended is checked: app_ended_cleanly after the test ended it, or at exit,
# where an app still running is ended by SIGTERM first. A clean end is
# exit status 0 with no abort in its output or in the app's own log.
declare -A app_logs=()
start_app() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 &
  app=$!
  app_logs[$app]=$log
}

# What a crash leaves in a log: our fatal-signal line, or the C++ runtime's.
abort_lines() {
  local folder="${XDG_DATA_HOME:-$HOME/.local/share}/com.orvane.tunewell/logs"
  grep -ahE "fatal signal|terminate called" "$@" "$folder"/*.log 2>/dev/null | head -3 || true
}

# end_problem PID: waits up to 20 s for the app started as PID to end and
# forgets it; false, with what was wrong in `problem`, unless it ended
# cleanly. Sets `status`. Not in a subshell: it waits for the app.
end_problem() {
  local pid=$1 log=${app_logs[$1]-} aborted
  unset "app_logs[$1]"
  problem=""
  for _ in $(seq 200); do alive "$pid" || break; sleep 0.1; done
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    problem="the app ($pid) did not end within 20 s"
    return 1
  fi
  status=0
  wait "$pid" || status=$?
  aborted=$(abort_lines ${log:+"$log"})
  if [[ -n "$aborted" ]]; then
    problem="the app ($pid) ended with status $status: $aborted"
  elif [[ $status -ne 0 ]]; then
    problem="the app ($pid) ended with status $status"
  fi
  [[ -z "$problem" ]]
}

# app_ended_cleanly [PID]: after the test ended the app (by default `app`),
# waits for its end and fails unless it was clean.
app_ended_cleanly() {
  end_problem "${1:-$app}" || fail "$problem"
}

# end_app [PID] [SIGNAL]: ends the app with SIGNAL (TERM) and checks the end.
end_app() {
  kill -"${2:-TERM}" "${1:-$app}"
  app_ended_cleanly "${1:-$app}"
}

# app_killed [PID]: waits for an app the test killed on purpose (SIGKILL)
# and forgets it; sets `status`.
app_killed() {
  local pid=${1:-$app}
  unset "app_logs[$pid]"
  for _ in $(seq 200); do alive "$pid" || break; sleep 0.1; done
  status=0
  wait "$pid" || status=$?
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds (polled every
# 0.1 s), false when it has not after SECONDS.
wait_until() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: wait_until, or fail.
wait_for() {
  local limit=$1 what=$2
  shift 2
  wait_until "$limit" "$@" || fail "$what (after ${limit}s)"
}

# The tray icon's rectangle as "x y w h" (its XEmbed window, class "tray",
# while it is viewable).
tray_rect() {
  local id info
  for id in $(xwininfo -root -tree | awk '/\("tray" "tray"\)/ {print $1}'); do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    grep -q "Map State: IsViewable" <<<"$info" || continue
    awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
         /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}' <<<"$info"
    return
  done
}
tray_shown() { [[ -n "$(tray_rect)" ]]; }
# holds_still SECONDS COMMAND...: true when COMMAND prints the same, not
# empty, twice SECONDS apart.
holds_still() {
  local pause=$1 before
  shift
  before=$("$@") || return 1
  [[ -n "$before" ]] || return 1
  sleep "$pause"
  [[ "$("$@")" == "$before" ]]
}
# True once the icon's rectangle holds still (the tray lays the icon out
# after it maps it).
tray_settled() { holds_still 0.3 tray_rect; }

# The app's viewable window ("tunewell" of class Tunewell) of type
# _NET_WM_WINDOW_TYPE_$1: the popped-up tray menu, the icon's tooltip.
typed_window_id() {
  xwininfo -root -tree | awk '/"tunewell": \("tunewell" "Tunewell"\)/ {print $1}' | while read -r id; do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q "_NET_WM_WINDOW_TYPE_$1" &&
      xwininfo -id "$id" | grep -q "Map State: IsViewable" && echo "$id"
  done | head -1
}
menu_id() { typed_window_id POPUP_MENU; }
tooltip_id() { typed_window_id TOOLTIP || true; }
menu_open() { [[ -n "$(menu_id)" ]]; }
menu_closed() { ! menu_open; }
# A right click on the icon; waits for its menu, which then takes the keys.
open_menu() {
  click_tray 3
  wait_for 15 "tray menu opens" menu_open
}

# The X window of a toplevel by its exact title.
window_id() { xdotool search --name "^$1\$" 2>/dev/null | head -1; }

# True while the titled window is mapped and viewable.
window_viewable() {
  local id
  id=$(window_id "$1")
  [[ -n "$id" ]] && xwininfo -id "$id" | grep -q "Map State: IsViewable"
}
window_hidden() { ! window_viewable "$1"; }

# "x y w h" of the titled window.
# Nothing when there is no such window (xwininfo without an id would wait
# for a click).
window_rect() {
  local id
  id=$(window_id "$1")
  [[ -n "$id" ]] || return 0
  xwininfo -id "$id" 2>/dev/null |
    awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'
}

click_tray() {
  local x y w h
  read -r x y w h < <(tray_rect)
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click "$1"
}

# mpv's position on the session bus (playerctl), and whether it is at $1 or
# past it.
mpv_position() { playerctl -p mpv position 2>/dev/null; }
mpv_past() { awk -v p="$(mpv_position)" -v min="$1" 'BEGIN { exit !(p >= min) }'; }

# Taps next until the app whose log is $1 acts on it, and waits for mpv to
# jump 20 s or more forward from $tap_start, the position before that tap.
# The engine lists the player once its reader has seen it: until then a key
# is passed on ("No media session"), so the tap is retried.
next_tap_jumps_mpv() {
  local log=$1 before
  passed_on() { grep -c "No media session, passed" "$log" || true; }
  tap_start=$(mpv_position)
  for _ in $(seq 10); do
    before=$(passed_on)
    xdotool key XF86AudioNext
    sleep 1
    [[ "$(passed_on)" == "$before" ]] && break
    tap_start=$(mpv_position)
  done
  wait_until 10 mpv_past "$(awk -v s="$tap_start" 'BEGIN { print s + 20 }')"
}

shot() { import -window root "$ARTIFACTS/$1.png" 2>/dev/null || true; }

file_has() { grep -q -- "$2" "$1"; }

# A process counts as gone once it has ended, reaped or not.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$stat" ]] || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# Every process below a process, children of children too.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}

# PSS in kB of a process (from /proc/PID/smaps_rollup), and of a process and
# every process below it.
pss_of() { awk '/^Pss:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
family_pss() {
  local total=0 pid
  for pid in "$1" $(descendants "$1"); do total=$((total + $(pss_of "$pid"))); done
  echo "$total"
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# start_tunewell NAME [VAR=VALUE | -u VAR]...: the app ($program) in the
# background, with those changes to its environment and its log in
# $ARTIFACTS/tunewell-NAME.log; sets app and log, and waits for its tray
# icon.
start_tunewell() {
  local name=$1
  shift
  log="$ARTIFACTS/tunewell-$name.log"
  start_app "$log" env "$@" "$program"
  wait_for 30 "tray icon appears ($name)" tray_shown
}

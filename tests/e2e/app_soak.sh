#!/usr/bin/env bash
# A use soak of the real app, as people live with it: the tray icon in
# trayer, two mpv players, the panel and the settings window. Bursts of
# random actions (tray clicks, clicks and right clicks in the panel, media
# key taps and holds, the settings window opened and hidden, players ended
# and started, the web process killed so that its pages load again) are
# separated by idle gaps of 5-30 s, longer than the web engine keeps its
# script context between messages. A fixed seed makes the sequence the same
# every run.
#
# Between bursts two probes check the app with independent observers: a
# tap of next must move a player forward (playerctl), and with the panel
# shown a player that starts must make the panel taller (its page polled,
# drew the new card and reported its height). At the end "Quit" ends the
# app and its log says what the page bridge of each window carried.
#
# Counts crashes (the app ending by itself; it is started again), probes
# that failed, page calls left unanswered and events dropped; passes when
# all are 0. The memory of the app and every process it started (PSS) is
# read after each idle gap: in a soak longer than 5 minutes without a
# crash, the memory at the end may be at most 15 MB above the first reading
# after 5 minutes (SOAK_PSS_MARK seconds, SOAK_PSS_GROWTH_MB).
#
#   app_soak.sh TUNEWELL [MINUTES] [SEED]      (run by app_session.sh --tray)
#
# MINUTES defaults to 4 (the short form run with the tests); SOAK_MINUTES
# and SOAK_SEED in the environment do the same as the arguments.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
minutes=${2:-${SOAK_MINUTES:-4}}
seed=${3:-${SOAK_SEED:-2112}}
pss_mark_after=${SOAK_PSS_MARK:-300}
pss_growth_mb=${SOAK_PSS_GROWTH_MB:-15}
RANDOM=$seed
media="$SESSION_DIR/media"
log="$ARTIFACTS/tunewell.log"
mkdir -p "$media"

app=""
crashes=0
probes=0
probe_failures=0
actions=0
bursts=0
declare -A players=()  # mpv pid -> its tone

note() { echo "[$(date +%H:%M:%S)] $*"; }
record_failure() {
  note "FAIL: $*"
  note "players: $(playerctl -a -f '{{playerName}} {{status}} {{position}}' status 2>/dev/null | tr '\n' ';')"
  shot "failure-$((probe_failures + crashes))"
}

cleanup() {
  for pid in "${!players[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_started
}
trap cleanup EXIT

# ---- players ----

tone=0
start_player() {
  tone=$((tone + 1))
  local file="$media/tone$tone.wav"
  [[ -f "$file" ]] || sox -n -r 8000 -c 1 "$file" synth 600 sine $((300 + 40 * tone))
  mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
    --title="Tone $tone" "$file" >/dev/null 2>&1 &
  players[$!]=$tone
}
stop_player() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "players[$pid]"
}
player_names() { playerctl -l 2>/dev/null | grep '^mpv' || true; }
player_count() { player_names | wc -l; }
has_players() { [[ $(player_count) -ge $1 ]]; }

# ---- the app ----

start_soaked_app() {
  start_app "$log" "$program"
  wait_until 90 tray_shown || fail "the tray icon did not appear after a start"
}

# A crash: the app ended while nobody asked it to. Noted, and it starts again.
check_app() {
  alive "$app" && return 0
  app_killed
  crashes=$((crashes + 1))
  record_failure "the app ended by itself with status $status ($(grep -a 'fatal signal' "$log" | tail -1))"
  start_soaked_app
}

panel_shown() { window_viewable "Volume"; }
settings_shown() { window_viewable "Orvane Media Controller"; }

# ---- actions ----

click_in_panel() {
  panel_shown || return 0
  local x y w h
  read -r x y w h < <(window_rect "Volume")
  xdotool mousemove $((x + RANDOM % w)) $((y + RANDOM % h)) click "$1"
  [[ $1 == 3 ]] && { sleep 0.3; xdotool key Escape; }
  return 0
}

tap_key() {
  local keys=(XF86AudioNext XF86AudioPrev XF86AudioPlay XF86AudioNext)
  xdotool key "${keys[RANDOM % ${#keys[@]}]}"
}

hold_key() {
  local keys=(XF86AudioNext XF86AudioPrev)
  local key=${keys[RANDOM % 2]}
  xdotool keydown "$key"
  sleep 1
  xdotool keyup "$key"
}

open_settings_from_menu() {
  click_tray 3
  wait_until 10 menu_open || true
  xdotool key Down Down Return  # "Settings…" is the menu's second item
}

hide_settings() {
  settings_shown && xdotool windowunmap "$(window_id "Orvane Media Controller")"
  return 0
}

change_players() {
  local pids=("${!players[@]}")
  if [[ ${#pids[@]} -ge 2 || ( ${#pids[@]} -eq 1 && $((RANDOM % 2)) -eq 0 ) ]]; then
    stop_player "${pids[RANDOM % ${#pids[@]}]}"
  else
    start_player
  fi
}

# The web process ends (as when it crashes): both pages must come back.
end_web_process() {
  local pid
  for pid in $(descendants "$app"); do
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q WebKitWebProcess; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

random_action() {
  local roll=$((RANDOM % 100))
  if ((roll < 22)); then
    click_tray 1
  elif ((roll < 42)); then
    click_in_panel 1
  elif ((roll < 47)); then
    click_in_panel 3
  elif ((roll < 65)); then
    tap_key
  elif ((roll < 70)); then
    hold_key
  elif ((roll < 80)); then
    open_settings_from_menu
  elif ((roll < 88)); then
    hide_settings
  elif ((roll < 96)); then
    change_players
  else
    end_web_process
  fi
  actions=$((actions + 1))
}

# ---- probes ----

position_of() { playerctl -p "$1" position 2>/dev/null || echo -1; }

# A tap of next jumps a player forward: some player's position grows by more
# than the time that passed.
probe_key() {
  probes=$((probes + 1))
  has_players 1 || start_player
  wait_until 10 has_players 1 || true
  local name
  for name in $(player_names); do
    playerctl -p "$name" play 2>/dev/null || true
    awk -v p="$(position_of "$name")" 'BEGIN { exit !(p > 400) }' &&
      playerctl -p "$name" position 10 2>/dev/null
  done
  sleep 1.5  # the engine's reader sees them play
  declare -A before=()
  for name in $(player_names); do before[$name]=$(position_of "$name"); done
  local started
  started=$(date +%s.%N)
  xdotool key XF86AudioNext
  local deadline=$((SECONDS + 8))
  while ((SECONDS < deadline)); do
    for name in "${!before[@]}"; do
      if awk -v p="$(position_of "$name")" -v b="${before[$name]}" -v t0="$started" \
        -v t1="$(date +%s.%N)" 'BEGIN { exit !(p >= b + (t1 - t0) + 15) }'; then
        return 0
      fi
    done
    sleep 0.2
  done
  probe_failures=$((probe_failures + 1))
  record_failure "a tap of next moved no player (before: $(declare -p before | cut -c1-200))"
}

# A random click may land on a card's "Hide until it plays again": every
# player of that app (all are mpv here) stays out of the panel until it has
# been seen paused and then playing. With the panel shown (it polls), pause
# and play them all, as a user would to bring them back.
dismissals_seen=0
show_dismissed() {
  local count
  count=$(grep -a -c 'hidden until it plays again' "$log" || true)
  ((count > dismissals_seen)) || return 0
  dismissals_seen=$count
  note "players were hidden from the panel: paused and played to show them again"
  playerctl -a pause 2>/dev/null || true
  sleep 2.5
  playerctl -a play 2>/dev/null || true
  sleep 2.5
}

panel_height() { read -r _ _ _ h < <(window_rect "Volume") && echo "$h"; }

# With the panel shown, a new player makes it taller and its end shorter.
probe_panel() {
  probes=$((probes + 1))
  panel_shown || click_tray 1
  if ! wait_until 10 panel_shown; then
    probe_failures=$((probe_failures + 1))
    record_failure "a tray click did not show the panel"
    return
  fi
  show_dismissed
  sleep 2
  local height
  height=$(panel_height)
  start_player
  local newest=$!
  taller() { [[ $(panel_height) -gt $height ]]; }
  if ! wait_until 15 taller; then
    probe_failures=$((probe_failures + 1))
    record_failure "the panel did not grow for a new player (height $height)"
  fi
  stop_player "$newest"
  click_tray 1
}

# ---- the run ----

start_player
start_player
wait_until 15 has_players 2 || fail "mpv players did not come up on the bus"
start_soaked_app
note "soak: $minutes minutes, seed $seed, app $app"

# First, the web process ends while the panel is shown: the page that loads
# again in the shown panel must keep it up to date.
click_tray 1
wait_until 10 panel_shown || fail "a tray click did not show the panel"
sleep 2
end_web_process
sleep 4
probe_panel
((probe_failures == 0)) || note "FAIL: the panel reloaded in view went stale"

started=$SECONDS
end=$((started + minutes * 60))
pss_mark=""
while ((SECONDS < end)); do
  bursts=$((bursts + 1))
  for _ in $(seq $((3 + RANDOM % 10))); do
    random_action
    sleep "0.$((1 + RANDOM % 9))"
    check_app
  done
  gap=$((5 + RANDOM % 26))
  note "burst $bursts: $actions actions so far; idle ${gap}s"
  sleep "$gap"
  check_app
  pss=$(family_pss "$app")
  note "after $((SECONDS - started)) s: $(mb "$pss") MB PSS"
  if [[ -z $pss_mark ]] && ((SECONDS - started >= pss_mark_after)); then pss_mark=$pss; fi
  if ((bursts % 2 == 0)); then probe_panel; else probe_key; fi
  check_app
done

# "Quit" (the menu's last item) ends the app; its log then holds the page
# bridge's counts for each window. The panel is hidden first, so that no
# poll of it is on its way at the end.
hide_settings
if panel_shown; then
  click_tray 1
  if ! wait_until 10 window_hidden "Volume"; then
    probe_failures=$((probe_failures + 1))
    record_failure "a tray click did not hide the panel"
  fi
fi
sleep 5
pss_end=$(family_pss "$app")
open_menu
xdotool key Up Return
app_ended_cleanly

unanswered=0
dropped=0
while read -r line; do
  note "$line"
  calls_left=$(sed -E 's/.* ([0-9]+) unanswered.*/\1/' <<<"$line")
  events_dropped=$(sed -E 's/.* ([0-9]+) dropped.*/\1/' <<<"$line")
  unanswered=$((unanswered + calls_left))
  dropped=$((dropped + events_dropped))
done < <(grep -a -o 'window [a-z]*: [0-9]* page calls.*' "$log" | tail -n 2)

note "soak: $minutes min, seed $seed: $bursts bursts, $actions actions, $crashes crashes," \
  "$probe_failures of $probes probes failed, $unanswered calls unanswered, $dropped events dropped"
pss_ok=1
if [[ -n $pss_mark ]]; then
  growth=$((pss_end - pss_mark))
  note "memory: $(mb "$pss_mark") MB PSS after $((pss_mark_after / 60)) min, $(mb "$pss_end") MB at the end" \
    "($(mb "$growth") MB added)"
  if ((crashes == 0 && growth > pss_growth_mb * 1024)); then
    note "FAIL: the memory grew by more than $pss_growth_mb MB"
    pss_ok=0
  fi
fi
((crashes == 0 && probe_failures == 0 && unanswered == 0 && dropped == 0 && pss_ok == 1)) ||
  fail "the soak found faults (see above and $ARTIFACTS)"
echo "app soak: all checks passed"

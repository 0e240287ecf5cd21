#!/usr/bin/env bash
# Everything tunewell starts ends with it: the app is started with mpv
# playing and then ended by its menu's "Quit", by SIGTERM, SIGINT, SIGHUP
# and SIGKILL. Each time, 2 s after the app has gone, its now-playing
# reader (the "kestrine.pl ... stream" child) and every other process it
# started (web processes, adapter runs) are gone too; after a clean end no
# unpacked adapter folder is left, and the folder a killed run left behind
# is removed by the next start. Folders made in ~/.config while the app ends
# (where the native-host installer watches for browsers) do not trouble it.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
media="$SESSION_DIR/media"
mkdir -p "$media"

sox -n -r 8000 -c 1 "$media/tone.wav" synth 300 sine 440
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video --loop \
  "$media/tone.wav" >/dev/null 2>&1 &
pids+=($!)
wait_for 15 "mpv on the bus" playerctl -p mpv status

# Starts the app and waits for its reader; sets app, reader and folder.
start_with_reader() {
  start_app "$ARTIFACTS/tunewell-$1.log" "$program"
  folder="$XDG_RUNTIME_DIR/ovn-kestrine-$app"
  reader=""
  for _ in $(seq 300); do
    reader=$(pgrep -P "$app" -f 'kestrine\.pl .* stream' | head -1 || true)
    [[ -n "$reader" ]] && break
    sleep 0.1
  done
  [[ -n "$reader" ]] || fail "$1: the reader did not start"
  [[ -d "$folder" ]] || fail "$1: no unpacked folder $folder"
  wait_for 90 "$1: tray icon" tray_shown
}

# Takes the app's processes just before it is ended (once its pages have
# started their web process); checks them 2 s after.
web_process_started() { descendants "$app" | xargs -r ps -o comm= -p | grep -q WebKitWebProces; }
note_family() {
  wait_for 30 "the pages' web process" web_process_started
  family=$(descendants "$app")
}
family_gone_2s_later() {
  sleep 2
  alive "$reader" && fail "$1: the reader $reader outlived the app"
  local pid
  for pid in $family; do
    alive "$pid" && fail "$1: $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)) outlived the app"
  done
  return 0
}

no_folders_left() {
  local left
  left=$(compgen -G "$XDG_RUNTIME_DIR/ovn-kestrine-*" || true)
  [[ -z "$left" ]] || fail "$1: folders left: $left"
}

for way in menu TERM INT HUP; do
  start_with_reader "$way"
  note_family
  if [[ $way == menu ]]; then
    open_menu  # "Quit" is the menu's last item
    xdotool key Up Return
  else
    kill -"$way" "$app"
  fi
  for n in $(seq 100); do mkdir -p "$HOME/.config/made-while-ending-$way-$n"; done
  end_problem "$app" || fail "$way: $problem"
  family_gone_2s_later "$way"
  no_folders_left "$way"
  echo "$way: the app, its reader, its other children ($(wc -w <<<"$family")) and its folder are gone"
done

start_with_reader KILL
note_family
kill -KILL "$app"
app_killed
family_gone_2s_later KILL
left="$folder"
[[ -d "$left" ]] || fail "KILL: expected the killed run's folder to stay until the next start"
start_with_reader next
[[ -e "$left" ]] && fail "next: the killed run's folder $left was not removed"
note_family
kill -TERM "$app"
end_problem "$app" || fail "next: $problem"
family_gone_2s_later next
no_folders_left next
echo "app shutdown e2e: all checks passed"

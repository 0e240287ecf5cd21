#!/usr/bin/env bash
# settings.json that the app cannot use, and saves that fail, in the running
# app with trayer as tray host:
# - settings.json as a FIFO: start-up goes on (the tray icon shows), the
#   reason is logged, SIGTERM ends the app, and the tray's first save keeps
#   the FIFO beside as settings.json.invalid;
# - a file with a wrong-typed value: the tray's first save keeps it, byte for
#   byte, as settings.json.invalid (replacing the older one); later saves
#   leave it alone;
# - a save that fails (settings.json turned into a folder): the menu's
#   "Enabled" mark goes back to the state in force (the menu window's pixels
#   against those with the mark on and off), the media keys still act on mpv
#   (playerctl sees the jump), the folder is left alone and the settings
#   page shows the error (screenshot); the same for a dangling link, a loop
#   of links, a read-only and a full file system.
# Run by app_session.sh --tray; $1 is the tunewell program.
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
config="$HOME/.config/com.orvane.tunewell"
file="$config/settings.json"
kept="$config/settings.json.invalid"
mkdir -p "$config"

# Opens the menu, keeps a picture of its window as $1.png and closes it. A
# menu just mapped may not be drawn in full yet: the picture counts once two
# taken 0.3 s apart agree.
menu_shot() {
  open_menu
  local id shot="$ARTIFACTS/$1.png" last="$ARTIFACTS/$1.last.png" deadline=$((SECONDS + 15))
  id=$(menu_id) || true  # head ends the listing early
  [[ -n "$id" ]] || fail "the tray menu is open"
  import -window "$id" "$last"
  while :; do
    sleep 0.3
    import -window "$id" "$shot"
    same_pixels "$1" "$1.last" && break
    ((SECONDS < deadline)) || fail "the menu's picture settles"
    mv "$shot" "$last"
  done
  rm -f "$last"
  [[ -z "$(tooltip_id)" ]] || fail "the icon's tooltip stays off its open menu ($1)"
  xdotool key Escape
  wait_for 5 "tray menu closes" menu_closed
}
same_pixels() { [[ "$(compare -metric AE "$ARTIFACTS/$1.png" "$ARTIFACTS/$2.png" null: 2>&1)" == 0 ]]; }
toggle_enabled() {
  open_menu
  xdotool key Down Return
}

# mpv on the session bus, for the media keys.
sox -n -r 8000 -c 1 "$SESSION_DIR/tone.wav" synth 600 sine 440
mpv --no-config --script=/usr/lib/mpv-mpris/mpris.so --ao=null --no-video \
  "$SESSION_DIR/tone.wav" >/dev/null 2>&1 &
pids+=($!)
wait_for 15 "mpv on the bus" mpv_position

# settings.json as a FIFO: nothing opens it for reading.
mkfifo "$file"
start_tunewell fifo
file_has "$log" "ignoring unreadable $file: $file is not a regular file" ||
  fail "the FIFO's reason is logged"
toggle_enabled
# grep would block on the FIFO: the file is looked into once it is a regular one.
saved_off() { [[ -f "$file" ]] && file_has "$file" '"enabled": false'; }
wait_for 10 "Enabled off saved over the FIFO" saved_off
[[ -p "$kept" ]] || fail "the FIFO kept as settings.json.invalid"
file_has "$log" "kept unusable $file as $kept" || fail "the keep is logged"
end_app

# One wrong-typed value among the user's own values and rules.
cat >"$SESSION_DIR/user.json" <<'EOF'
{
  "enabled": true,
  "backSeconds": "10",
  "forwardSeconds": 45,
  "rules": [{"app": "vlc", "mode": "seek", "backSeconds": 5, "forwardSeconds": null}]
}
EOF
rm "$file"
cp "$SESSION_DIR/user.json" "$file"
start_tunewell invalid
file_has "$log" "ignoring invalid $file: invalid type: string \"10\"" ||
  fail "the wrong type is logged"
menu_shot mark-on
toggle_enabled
wait_for 10 "Enabled off saved" file_has "$file" '"enabled": false'
cmp -s "$kept" "$SESSION_DIR/user.json" || fail "the user's file kept byte for byte"
file_has "$file" '"forwardSeconds": 30,' || fail "the defaults saved"
menu_shot mark-off
same_pixels mark-on mark-off && fail "the menu shows the mark going off"
toggle_enabled
wait_for 10 "Enabled on saved" file_has "$file" '"enabled": true'
cmp -s "$kept" "$SESSION_DIR/user.json" || fail "a later save leaves the kept file alone"
[[ $(grep -c "kept unusable" "$log") -eq 1 ]] || fail "one keep in this run"

# A save that cannot be made: settings.json is a folder now.
rm "$file"
mkdir "$file"
toggle_enabled
wait_for 10 "the failed save is logged" file_has "$log" \
  "saving settings failed: Is a directory (os error 21)"
sleep 0.5
menu_shot after-failure
same_pixels mark-on after-failure || fail "the mark is back on, where the keys still are"
[[ -d "$file" && -z "$(ls -A "$file")" ]] || fail "the folder is left alone"

# The media keys are still intercepted: a tap of next jumps mpv forward.
next_tap_jumps_mpv "$log" ||
  fail "a tap of next still jumps forward from $tap_start (now $(mpv_position))"

# The other ways a save fails, each with its system error: the mark stays
# on and what is in settings.json's place stays as it was. The file systems
# are mounted in the test's own mount namespace (netns.sh).
rmdir "$file"
printf '{}' >"$SESSION_DIR/valid.json"
break_saves() {
  case $1 in
    dangling) ln -s "$SESSION_DIR/gone/settings.json" "$file" ;;
    loop) ln -s settings.json "$file" ;;
    read-only)
      mount -t tmpfs -o size=1m tmpfs "$config"
      cp "$SESSION_DIR/valid.json" "$file"
      mount -o remount,ro "$config"
      ;;
    full)
      mount -t tmpfs -o size=64k tmpfs "$config"
      cp "$SESSION_DIR/valid.json" "$file"
      dd if=/dev/zero of="$config/filler" bs=4k 2>/dev/null || true
      ;;
  esac
}
as_it_was() {
  case $1 in
    dangling) [[ "$(readlink "$file")" == "$SESSION_DIR/gone/settings.json" ]] ;;
    loop) [[ "$(readlink "$file")" == settings.json ]] ;;
    *) cmp -s "$file" "$SESSION_DIR/valid.json" ;;
  esac
}
for case in "dangling:No such file or directory (os error 2)" \
  "loop:Too many levels of symbolic links (os error 40)" \
  "read-only:Read-only file system (os error 30)" \
  "full:No space left on device (os error 28)"; do
  kind=${case%%:*} error=${case#*:}
  break_saves "$kind"
  toggle_enabled
  wait_for 10 "the failed save is logged ($kind)" file_has "$log" "saving settings failed: $error"
  sleep 0.5
  menu_shot "after-$kind"
  same_pixels mark-on "after-$kind" || fail "the mark is back on ($kind)"
  as_it_was "$kind" || fail "settings.json as it was ($kind)"
  if mountpoint -q "$config"; then umount "$config"; else rm "$file"; fi
done

# The settings page tells the user (checked by eye in the screenshot).
open_menu
xdotool key Down Down Return
wait_for 15 "settings window opens" window_viewable "Orvane Media Controller"
sleep 2
shot settings-after-failure

# "Quit" is the menu's last item.
open_menu
xdotool key Up Return
app_ended_cleanly
echo "app settings e2e: all checks passed"

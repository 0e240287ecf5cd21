#!/usr/bin/env bash
# The whole chain with nothing replaced: chromium with the companion
# extension plays a local page; the extension talks to tabrelay, which
# chromium starts from the manifest that tunewell's installer wrote; tabrelay
# carries the tab to tunewell. The media keys then drive the page through
# the same chain, and the page reports its own media element.
#
# Runs inside app_session.sh (display, session bus, HOME) inside netns.sh.
#
#   app_chain_e2e.sh TUNEWELL PAGE_SERVER EXTENSION_DIR
set -euo pipefail
source "$(dirname "$0")/../../e2e/app_lib.sh"
app_bin=$1
page_server=$2
extension=$3
log="$ARTIFACTS/tunewell.log"
work="$SESSION_DIR/chain"
mkdir -p "$work/media" "$work/state"
fail() {
  echo "app_chain_e2e: $*" >&2
  tail -40 "$log" >&2 || true
  cat "$work/state/A.json" >&2 2>/dev/null || true
  exit 1
}

# The page's own report of its media element.
field() { sed -E "s/.*\"$1\":([^,}]*).*/\\1/" "$work/state/A.json"; }
paused() { [[ "$(field paused)" == true ]]; }
playing() { [[ "$(field paused)" == false ]]; }
seconds() { field currentTime; }
past() { awk -v p="$(seconds)" -v min="$1" 'BEGIN { exit !(p >= min) }'; }
on_track() { [[ "$(field track)" == "$1" ]]; }

for tone in one:440 two:550 three:660; do
  sox -n -r 8000 -c 1 "$work/media/${tone%%:*}.wav" synth 300 sine "${tone##*:}"
done
"$page_server" serve "$work/media" "$work/state" "$work/port" &
pids+=($!)
wait_until 10 test -s "$work/port" || fail "the page server did not start"
port=$(cat "$work/port")

start_app "$log" "$app_bin"
wait_until 30 grep -q "waiting for browser tabs on 127.0.0.1:17348" "$log" ||
  fail "tunewell does not serve browser tabs"

# Chromium is used for the first time after the app started: its folder
# appears now, and the app registers its native host there.
[[ ! -e "$HOME/.config/chromium" ]] || fail "chromium's folder is there before chromium"
mkdir -p "$HOME/.config/chromium"
manifest="$HOME/.config/chromium/NativeMessagingHosts/so.orvane.bridge.json"
wait_until 10 test -s "$manifest" || fail "tunewell did not register its native host"
wait_until 5 grep -q "bridge host so.orvane.bridge: registered .* for 1 browser" "$log" ||
  fail "the registration was not logged"

chromium --headless=new --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run \
  --user-data-dir="$HOME/.config/chromium" --load-extension="$extension" \
  --autoplay-policy=no-user-gesture-required --remote-debugging-port=9222 about:blank \
  >"$ARTIFACTS/chromium.log" 2>&1 &
pids+=($!)
wait_until 30 "$page_server" open-tab 9222 "http://127.0.0.1:$port/tab.html?name=A" ||
  fail "chromium did not open the page"
wait_until 30 past 1 || fail "the page does not play"

# Listed by tunewell: reported through tabrelay, then the engine's key
# target (the only session) for the media keys.
wait_until 30 grep -qE 'chromium tab [0-9]+: "Tab A track 1" at http://127.0.0.1' "$log" ||
  fail "the tab did not reach tunewell"

# The engine may not list the tab at the first key; a key it passes on is
# reported "No media session", and pressed again.
passed_on() { grep -c "No media session, passed" "$log" || true; }
for _ in $(seq 10); do
  before=$(passed_on)
  xdotool key XF86AudioPlay
  sleep 1
  [[ "$(passed_on)" == "$before" ]] && break
done
wait_until 10 paused || fail "play/pause did not pause the page"
grep -qE 'chromium!tab[0-9]+: Paused' "$log" || fail "no Paused report for the tab"

xdotool key XF86AudioPlay
wait_until 10 playing || fail "play/pause did not resume the page"

start=$(seconds)
xdotool key XF86AudioNext
wait_until 10 past "$(awk -v s="$start" 'BEGIN { print s + 25 }')" ||
  fail "a tap of next did not jump forward from $start (now $(seconds))"
on_track 0 || fail "a tap of next changed the track"

xdotool keydown XF86AudioNext
sleep 1.2
xdotool keyup XF86AudioNext
wait_until 10 on_track 1 || fail "a hold of next did not reach the page's next track"
grep -qE 'chromium!tab[0-9]+: Next track' "$log" || fail "no Next track report for the tab"

# For the eye: the mixer panel with the tab's card.
if tray_shown; then
  click_tray 1 || true
  sleep 5
  shot mixer-with-tab
fi

end_app
echo "app_chain_e2e: 1 passed, 0 failed"

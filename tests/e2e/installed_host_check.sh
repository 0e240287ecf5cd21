#!/usr/bin/env bash
# An installed tunewell registers the tabrelay of its own parts folder as the
# browsers' native-messaging host: with a chromium folder in HOME, the app
# copies PARTS/tabrelay into its data folder and names that copy in the
# manifest.
#   installed_host_check.sh TUNEWELL PARTS_FOLDER   (inside app_session.sh)
set -euo pipefail
source "$(dirname "$0")/app_lib.sh"
program=$1
parts=$2
mkdir -p "$HOME/.config/chromium" "$HOME/.config/com.orvane.tunewell"
echo '{"enabled": true}' >"$HOME/.config/com.orvane.tunewell/settings.json"
sidecar="$HOME/.local/share/com.orvane.tunewell/sidecar/tabrelay"
start_app "$ARTIFACTS/tunewell.log" "$program"
wait_for 30 "the sidecar copied" test -x "$sidecar"
cmp -s "$sidecar" "$parts/tabrelay" || fail "the sidecar is the installed tabrelay"
manifest() { grep -rl "\"$sidecar\"" "$HOME/.config/chromium/NativeMessagingHosts" 2>/dev/null; }
wait_for 10 "a manifest naming the sidecar" manifest
echo "native host: $(manifest) names $sidecar"
end_app

#!/usr/bin/env bash
# Runs a command in namespaces of its own: a network with only loopback (so
# that fixed ports such as 17348 are private to the test) and a process
# tree whose every process ends with the command; HOME is a fresh empty
# folder, removed afterwards.
#
#   netns.sh COMMAND...
set -euo pipefail
if [[ "${TW_IN_NETNS:-}" == 1 ]]; then
  ip link set lo up
  home=$(mktemp -d /tmp/tw-home.XXXXXX)
  status=0
  HOME=$home "$@" || status=$?
  rm -rf "$home"
  exit $status
fi
export TW_IN_NETNS=1
flags=(--net --pid --mount --fork --kill-child --mount-proc)
if [[ $(id -u) -ne 0 ]]; then flags+=(--user --map-root-user); fi
exec unshare "${flags[@]}" "$0" "$@"

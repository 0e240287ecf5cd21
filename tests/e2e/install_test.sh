#!/usr/bin/env bash
# Installs the build into a temporary prefix (cmake --install) and unpacks
# its Debian package (cpack -G DEB) into a temporary root, checks both
# layouts, then runs each installed copy with the build and source folders
# out of reach (hidden by empty folders in a private mount namespace): a
# Kestrine read through the installed script and framework, the app's tray
# test, the app's media keys acting on mpv, and the native-host installer
# registering the installed tabrelay.
#   install_test.sh BUILD SOURCE
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
work=$(mktemp -d /tmp/tw-install.XXXXXX)
artifacts="$build/e2e-artifacts/install"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
mkdir -p "$artifacts"

cmake --install "$build" --prefix "$work/prefix" >"$artifacts/install.log" ||
  fail "cmake --install (see $artifacts/install.log)"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package") \
  >"$artifacts/cpack.log" 2>&1 || fail "cpack (see $artifacts/cpack.log)"
deb=$(echo "$work"/package/*.deb)
[[ -f "$deb" ]] || fail "no package in $work/package"
dpkg-deb -x "$deb" "$work/root"
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb"), Depends: $depends"
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libsystemd0 libc6; do
  [[ "$depends" == *"$lib"* ]] || fail "the package depends on $lib"
done
[[ "$depends" != *-dev* ]] || fail "the package depends on a -dev package"

# layout PREFIX PROGRAM: the files where they belong, the desktop entry
# starting PROGRAM, and nothing that names the build or source folder
# (debug sections aside).
layout() {
  local prefix=$1 program=$2 file
  for file in bin/tunewell lib/tunewell/tabrelay lib/tunewell/kestrine.pl \
    lib/tunewell/Kestrine.framework/Kestrine lib/tunewell/MediaRemote.framework/MediaRemote \
    share/applications/com.orvane.tunewell.desktop share/doc/tunewell/copyright \
    share/icons/hicolor/48x48/apps/com.orvane.tunewell.png \
    share/icons/hicolor/256x256/apps/com.orvane.tunewell.png; do
    [[ -f "$prefix/$file" ]] || fail "$prefix/$file is installed"
  done
  [[ -x "$prefix/bin/tunewell" && -x "$prefix/lib/tunewell/tabrelay" ]] || fail "programs run"
  grep -qx "Exec=$program" "$prefix/share/applications/com.orvane.tunewell.desktop" ||
    fail "the desktop entry starts $program"
  grep -qx "TryExec=$program" "$prefix/share/applications/com.orvane.tunewell.desktop" ||
    fail "the desktop entry is skipped without $program"
  grep -qx "Icon=com.orvane.tunewell" "$prefix/share/applications/com.orvane.tunewell.desktop" ||
    fail "the desktop entry names the icon"
  desktop-file-validate "$prefix/share/applications/com.orvane.tunewell.desktop" ||
    fail "the desktop entry is valid"
  while IFS= read -r -d '' file; do
    local text=$file
    if [[ "$(head -c4 "$file")" == $'\x7fELF' ]]; then
      objcopy --strip-debug "$file" "$work/plain" && text="$work/plain"
    fi
    if grep -qF -e "$source/" -e "$build/" "$text"; then fail "$file names the build or source folder"; fi
  done < <(find "$prefix" -type f -print0)
}
layout "$work/prefix" "$work/prefix/bin/tunewell"
layout "$work/root/usr" "/usr/bin/tunewell"
echo "layouts: ok"

# The test scripts run from a copy, in their folders (they find the shared
# script and the example records by relative paths): the source folder is
# hidden too.
mkdir -p "$work/tests/e2e" "$work/tests/keys"
cp "$source"/tests/e2e/{app_session.sh,app_lib.sh,app_tray_test.sh,kestrine_read.sh,installed_host_check.sh} \
  "$work/tests/e2e/"
cp "$source"/tests/keys/app_mpv_keys_e2e.sh "$work/tests/keys/"
cp -r "$source"/tests/records "$work/tests/records"
cat >"$work/hidden.sh" <<'INNER'
set -euo pipefail
build=$1 source=$2 work=$3
mount -t tmpfs -o size=1m,mode=000 none "$source"
[[ -d "$build/bin" ]] && mount -t tmpfs -o size=1m,mode=000 none "$build"
cd "$work"
[[ ! -e "$build/bin/tunewell" && ! -e "$source/src" ]] || { echo "build still in reach" >&2; exit 1; }
for copy in prefix root/usr; do
  name=${copy//\//-}
  out="$work/artifacts/$name"
  mkdir -p "$out"
  "$work/tests/e2e/app_session.sh" --artifacts "$out/kestrine" -- \
    "$work/tests/e2e/kestrine_read.sh" "$work/$copy/lib/tunewell"
  "$work/tests/e2e/app_session.sh" --tray --timeout 150 --artifacts "$out/tray" -- \
    "$work/tests/e2e/app_tray_test.sh" "$work/$copy/bin/tunewell"
  "$work/tests/e2e/app_session.sh" --tray --timeout 150 --artifacts "$out/keys" -- \
    "$work/tests/keys/app_mpv_keys_e2e.sh" "$work/$copy/bin/tunewell"
  "$work/tests/e2e/app_session.sh" --tray --timeout 150 --artifacts "$out/host" -- \
    "$work/tests/e2e/installed_host_check.sh" "$work/$copy/bin/tunewell" "$work/$copy/lib/tunewell"
done
INNER
hide="unshare --mount --propagation private"
[[ $(id -u) -eq 0 ]] || hide="unshare --user --map-root-user --mount --propagation private"
status=0
$hide bash "$work/hidden.sh" "$build" "$source" "$work" || status=$?
cp -r "$work/artifacts/." "$artifacts/" 2>/dev/null || true
[[ $status -eq 0 ]] || fail "an installed copy failed (artifacts in $artifacts)"
echo "install e2e: all checks passed"

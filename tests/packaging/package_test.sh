#!/usr/bin/env bash
# Builds the Debian package from a release configuration in its own folder and checks it: its
# contents and control fields, lintian, then installs it, starts the installed program under Xvfb
# with no route out of the machine, resolves its desktop entry and icon, and removes it again.
#
#   package_test.sh SOURCE-DIR RELEASE-BUILD-DIR VERSION DESKTOP-ENTRY-PROBE
#
# dpkg -i changes the whole machine: runs are serialised by a lock file, and the package is removed
# on every way out once this run has installed it.
set -euo pipefail

# Everything the package holds besides its folders. A new installed file is one more line here.
expected_files=(
  usr/bin/quendra
  usr/lib/quendra/web-extension/libquendra-web-extension.so
  usr/share/applications/tech.ostvik.quendra.desktop
  usr/share/doc/quendra/changelog.gz
  usr/share/doc/quendra/copyright
  usr/share/icons/hicolor/128x128/apps/tech.ostvik.quendra.png
  usr/share/icons/hicolor/256x256/apps/tech.ostvik.quendra.png
  usr/share/icons/hicolor/32x32/apps/tech.ostvik.quendra.png
)
app_id=tech.ostvik.quendra
lock_file=/run/lock/quendra-package-test.lock

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }
# Runs a dpkg command, waiting while another program (apt, another dpkg) holds dpkg's lock.
dpkg_retrying() {
  local out
  for _ in $(seq 1 60); do
    if out=$("$@" 2>&1); then echo "$out"; return 0; fi
    grep -q "lock" <<<"$out" || { echo "$out" >&2; return 1; }
    sleep 2
  done
  echo "$out" >&2
  return 1
}

# The part that runs inside the private network namespace and the X server: start the installed
# program, wait for its window, resolve its desktop entry, stop it.
if [ "${1:-}" = --in-display ]; then
  probe=$2
  work=$3
  if ip route get 192.0.2.1 >/dev/null 2>&1; then fail "the namespace has a route out"; fi
  # A development build would open http://localhost:3001/: listen there to see that this one does not.
  python3 -c '
import socket, sys, threading
def serve(family, host):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 3001))
    s.listen(8)
    while True:
        s.accept()[0].close()
        with open(sys.argv[1], "a") as f:
            f.write(host + "\n")
threading.Thread(target=serve, args=(socket.AF_INET6, "::1"), daemon=True).start()
serve(socket.AF_INET, "127.0.0.1")
' "$work/dev-server.txt" &
  dev_server=$!
  quendra >"$work/app.log" 2>&1 &
  app=$!
  trap 'kill "$app" "$dev_server" 2>/dev/null || true' EXIT
  window=
  for _ in $(seq 1 600); do
    if ! kill -0 "$app" 2>/dev/null; then
      cat "$work/app.log" >&2
      fail "the installed program ended before it showed its window"
    fi
    # A top-level window titled Quendra that is shown: "0x... "Quendra": ("quendra" "Quendra") ...".
    id=$(xwininfo -root -tree 2>/dev/null | sed -nE 's/^ *(0x[0-9a-f]+) "Quendra": \(.*/\1/p' | head -1)
    if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
      window=$id
      break
    fi
    sleep 0.1
  done
  [ -n "$window" ] || { cat "$work/app.log" >&2; fail "no window titled Quendra shown within 60 s"; }
  xwininfo -id "$window" | tee "$work/window.txt"
  grep -qE "^ *Width: 1440$" "$work/window.txt" && grep -qE "^ *Height: 900$" "$work/window.txt" ||
    fail "the window is not 1440 x 900"
  kill -0 "$app" 2>/dev/null || fail "the program ended after showing its window"
  # Every module the package installs is loaded, from where the package put it, by a process of the program.
  descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
  for f in "${expected_files[@]}"; do
    case $f in *.so) ;; *) continue ;; esac
    loaded=
    for _ in $(seq 1 100); do
      for p in $(descendants "$app"); do
        if grep -qF " /$f" "/proc/$p/maps" 2>/dev/null; then loaded=$p; fi
      done
      [ -n "$loaded" ] && break
      sleep 0.1
    done
    [ -n "$loaded" ] || fail "no process of the program loaded /$f"
    echo "/$f loaded by $(cat "/proc/$loaded/comm") ($loaded)"
  done
  # The desktop matches the window to its entry by the window's class.
  wm_class=$(xprop -id "$window" WM_CLASS | sed -nE 's/.*, "([^"]*)"$/\1/p')
  grep -qxF "StartupWMClass=$wm_class" "/usr/share/applications/$app_id.desktop" ||
    fail "the window's class '$wm_class' is not the desktop entry's StartupWMClass"
  "$probe" "$app_id.desktop" 32 128 256 >"$work/probe.txt" || { cat "$work/probe.txt" >&2; fail "the desktop entry is not found"; }
  cat "$work/probe.txt"
  expect_line() { grep -qxF "$1" "$work/probe.txt" || fail "the desktop entry resolves to something else: expected $1"; }
  expect_line "entry=/usr/share/applications/$app_id.desktop"
  expect_line "name=Quendra"
  expect_line "program=/usr/bin/quendra"
  expect_line "icon=$app_id"
  for size in 32 128 256; do
    expect_line "icon$size=/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png"
  done
  sleep 1
  [ ! -s "$work/dev-server.txt" ] || fail "the installed program opened the development address"
  kill "$app" "$dev_server"
  wait "$app" 2>/dev/null || true
  trap - EXIT
  exit 0
fi

[ $# -eq 4 ] || { echo "usage: $0 SOURCE-DIR RELEASE-BUILD-DIR VERSION DESKTOP-ENTRY-PROBE" >&2; exit 2; }
source_dir=$1
build=$2
version=$3
probe=$4
[ "$(id -u)" -eq 0 ] || fail "needs root: the package is installed with dpkg -i"

work=$(mktemp -d /tmp/quendra-package-XXXXXX)
installed_by_us=
cleanup() {
  if [ -n "$installed_by_us" ]; then
    echo "== removing the package after a failure" >&2
    dpkg_retrying dpkg -r quendra >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "release build in $build"
# A compiler warning fails it: of the suite's builds only this one is a Release (-O3) build, where g++
# reports some warnings that the development build never sees.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDRA_DEV=OFF \
  -DQUENDRA_BUILD_TESTS=OFF -DQUENDRA_EXTRA_CA_FILE= -DQUENDRA_WERROR=ON "${launcher[@]}" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
rm -f "$build"/quendra_*.deb
cmake --build "$build" -j 4 --target package >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
debs=("$build"/quendra_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $build, found: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "quendra_${version}_$arch.deb" ] || fail "package file named $(basename "$deb")"

step "control fields"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quendra ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
depends=$(field Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends does not name $lib: $depends"
done
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no long text"

step "contents"
root=$work/root
dpkg-deb -x "$deb" "$root"
(cd "$root" && find . -mindepth 1 ! -type d | sed 's|^\./||' | LC_ALL=C sort) >"$work/files.txt"
printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort >"$work/expected.txt"
diff -u "$work/expected.txt" "$work/files.txt" || fail "the package holds other files than expected"
# Every folder leads to an expected file: no empty or stray folders.
(cd "$root" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort) >"$work/dirs.txt"
for f in "${expected_files[@]}"; do
  d=$(dirname "$f")
  while [ "$d" != . ]; do echo "$d"; d=$(dirname "$d"); done
done | LC_ALL=C sort -u >"$work/expected-dirs.txt"
diff -u "$work/expected-dirs.txt" "$work/dirs.txt" || fail "the package holds other folders than expected"
file -b "$root/usr/bin/quendra" | grep -q "^ELF .*executable.*, stripped$" ||
  fail "the program is not a stripped executable: $(file -b "$root/usr/bin/quendra")"
[ "$(stat -c %a "$root/usr/bin/quendra")" = 755 ] || fail "the program's mode is $(stat -c %a "$root/usr/bin/quendra")"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
entry=$root/usr/share/applications/$app_id.desktop
for line in "Name=Quendra" "Exec=quendra" "Icon=$app_id" "Type=Application"; do
  grep -qxF "$line" "$entry" || fail "the desktop entry lacks $line"
done
grep -q '^Categories=.*Office;' "$entry" || fail "the desktop entry is not in the Office category"
! grep -q '^MimeType=' "$entry" || fail "the desktop entry claims file types"
for size in 32 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png
  file -b "$icon" | grep -q "^PNG image data, $size x $size," || fail "icon of $size: $(file -b "$icon")"
done
gzip -t "$root/usr/share/doc/quendra/changelog.gz"
zcat "$root/usr/share/doc/quendra/changelog.gz" | head -1 | grep -q "^quendra ($version) " ||
  fail "the changelog's newest entry is not $version"
grep -q '^Copyright: ' "$root/usr/share/doc/quendra/copyright" || fail "the copyright file names no holder"

step "lintian"
lintian --fail-on error "$deb" || fail "lintian reports errors"

step "install (waiting for $lock_file)"
mkdir -p "$(dirname "$lock_file")"
exec 9>"$lock_file"
flock -w 1200 9 || fail "another run holds $lock_file"
if dpkg-query -W -f='${Status}' quendra 2>/dev/null | grep -q "ok installed"; then
  echo "removing a quendra package left installed by an earlier run"
  dpkg_retrying dpkg -r quendra
fi
# Which of the package's paths the system had before, so removal can be checked to leave nothing.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/paths.txt"
: >"$work/new-paths.txt"
while read -r p; do [ -e "$p" ] || echo "$p" >>"$work/new-paths.txt"; done <"$work/paths.txt"
installed_by_us=1
dpkg_retrying dpkg -i "$deb" || fail "dpkg -i"
[ "$(dpkg-query -W -f='${Status} ${Version}' quendra)" = "install ok installed $version" ] || fail "not installed"
[ "$(command -v quendra)" = /usr/bin/quendra ] || fail "quendra on PATH is $(command -v quendra)"

step "start the installed program with no route out"
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
# Its output goes to a file, not to ours: services the session bus started may outlive it a moment.
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY \
  HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_DIRS=/usr/share \
  NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  unshare -n sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1920x1080x24" \
    dbus-run-session -- bash "$0" --in-display "$1" "$2"' "$0" "$probe" "$work" >"$work/display.log" 2>&1 ||
  { cat "$work/display.log"; fail "the installed program did not come up as it should"; }
cat "$work/display.log"

step "remove"
dpkg_retrying dpkg -r quendra || fail "dpkg -r"
installed_by_us=
status=$(dpkg-query -W -f='${Status}' quendra 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "after dpkg -r the package is '$status'"
while read -r p; do [ ! -e "$p" ] || fail "dpkg -r left $p behind"; done <"$work/new-paths.txt"
for p in "${expected_files[@]}"; do [ ! -e "/$p" ] || fail "dpkg -r left /$p behind"; done
! ls /var/lib/dpkg/info/quendra.* >/dev/null 2>&1 || fail "dpkg -r left dpkg's records of the package"
echo "package test passed: $(basename "$deb")"

#!/usr/bin/env bash
# Installs every Debian package the build, the application and the test suite need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get needs it)" >&2
  exit 1
fi
packages=(
  pkg-config ninja-build cmake g++ git
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth dbus dbus-x11
  keyutils libkeyutils-dev
  libgumbo-dev libpcre2-dev libgmime-3.0-dev
  libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libsqlite3-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev
  dovecot-imapd minisign xdg-utils
  dpkg-dev fakeroot file lintian desktop-file-utils x11-utils python3
  clang libclang-rt-14-dev llvm
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

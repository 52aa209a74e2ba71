#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need (Debian packages), once.
set -euo pipefail
packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev sqlite3 python3 python3-dbfread
          libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev pkg-config xvfb xauth trayer x11-utils
          xdotool imagemagick python3-pil xdg-utils dbus-daemon)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

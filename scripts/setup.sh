#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and demo the project, and prepares the
# SQLite amalgamation from Debian's source package. Runs as root, is idempotent, and is quiet when
# everything is already in place. Only Debian's archive is used.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"
sqlite_dir="$deps/sqlite"

packages=(cmake ninja-build g++ libgtest-dev tcl8.6 dpkg-dev
          g++-mingw-w64-i686 wine wine32:i386
          python3 python3-dbfread gdal-bin sqlite3 time clang-format
          clang libclang-rt-14-dev)

need_install() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 0
  done
  return 1
}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if need_install; then
  echo "setup: installing Debian packages"
  as_root dpkg --add-architecture i386
  as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi

if [ ! -f "$sqlite_dir/sqlite3.c" ]; then
  echo "setup: building the SQLite amalgamation from Debian's source package"
  # Source lines are derived from the binary ones so that no archive address is written here.
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed 's/^Types: deb$/Types: deb-src/' "$f" | as_root tee "${f%.sources}-src.sources" >/dev/null
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | as_root tee /etc/apt/sources.list.d/deb-src.list >/dev/null
    fi
    as_root apt-get update -qq
  fi
  rm -rf "$deps/sqlite-src"
  mkdir -p "$deps/sqlite-src" "$sqlite_dir"
  (cd "$deps/sqlite-src" && apt-get source -qq sqlite3 >/dev/null 2>&1)
  src=$(find "$deps/sqlite-src" -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)
  [ -n "$src" ] || { echo "setup: apt-get source sqlite3 gave no source tree" >&2; exit 1; }
  mkdir -p "$deps/sqlite-src/bld"
  (cd "$deps/sqlite-src/bld" && "$src/configure" --quiet >/dev/null && make -s sqlite3.c >/dev/null)
  cp "$deps/sqlite-src/bld/sqlite3.c" "$deps/sqlite-src/bld/sqlite3.h" "$sqlite_dir/"
  rm -rf "$deps/sqlite-src"
fi

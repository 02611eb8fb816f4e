#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and demo the project, prepares the
# SQLite amalgamation and the TLS library's static libraries for the 32-bit Windows DLL from
# Debian's source packages (the Linux build links Debian's libmbedtls), and installs the npm readers of the reader tests into the build tree.
# Runs as root, is idempotent, and is quiet when everything is already in place. Only Debian's
# archive and the npm registry are used.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"
sqlite_dir="$deps/sqlite"
node_dir="$deps/node"
npm_manifest="$top/tests/readers/npm"

packages=(locales cmake ninja-build g++ libgtest-dev libedit-dev libcli11-dev libmbedtls-dev tcl8.6 dpkg-dev
          g++-mingw-w64-i686 wine wine32:i386
          python3 python3-dbfread gdal-bin libreoffice-calc-nogui libreoffice-base-drivers nodejs
          sqlite3 time clang-format openssl zip unzip clang lld llvm fp-compiler fp-units-rtl
          libclang-rt-14-dev lintian systemd iproute2 nftables vde2)
# Debian's npm, unless the installed Node.js brings its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)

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
  DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${packages[@]}" >/dev/null
fi

# Wine maps file names to the Unix side through the locale's character set: the scenarios in a
# Japanese locale (code page 932) need that locale generated.
if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
  echo "setup: generating the ja_JP.UTF-8 locale"
  grep -qs '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
fi

# Source lines are derived from the binary ones so that no archive address is written here.
enable_sources() {
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed 's/^Types: deb$/Types: deb-src/' "$f" | as_root tee "${f%.sources}-src.sources" >/dev/null
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | as_root tee /etc/apt/sources.list.d/deb-src.list >/dev/null
    fi
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
  fi
}

if [ ! -f "$sqlite_dir/sqlite3.c" ]; then
  echo "setup: building the SQLite amalgamation from Debian's source package"
  enable_sources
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

# The TLS library for the DLL: static libraries and headers in build/deps/mbedtls/win32, built with
# the configuration in cmake/mbedtls_config.h (installed as the library's config.h). A changed
# configuration rebuilds them.
mbedtls_config="$top/cmake/mbedtls_config.h"
mbedtls_ready() {  # target
  local dir="$deps/mbedtls/$1"
  cmp -s "$mbedtls_config" "$dir/include/mbedtls/config.h" &&
    [ -f "$dir/lib/libmbedtls.a" ] && [ -f "$dir/lib/libmbedx509.a" ] && [ -f "$dir/lib/libmbedcrypto.a" ]
}
if ! mbedtls_ready win32; then
  echo "setup: building the TLS library from Debian's mbedtls source package"
  enable_sources
  work="$deps/tls-src"
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get source -qq mbedtls >/dev/null 2>&1)
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'mbedtls-*' | head -n 1)
  [ -n "$src" ] || { echo "setup: apt-get source mbedtls gave no source tree" >&2; exit 1; }
  cp "$mbedtls_config" "$src/include/mbedtls/config.h"
  rm -rf "$deps/mbedtls/win32" "$work/install"
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DMBEDTLS_FATAL_WARNINGS=OFF -DCMAKE_INSTALL_PREFIX="$work/install" >"$work/build.log" 2>&1 &&
    cmake --build "$work/build" -j 6 >>"$work/build.log" 2>&1 &&
    cmake --install "$work/build" >>"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; echo "setup: the TLS library did not build (win32)" >&2; exit 1; }
  mkdir -p "$deps/mbedtls"
  mv "$work/install" "$deps/mbedtls/win32"
  rm -rf "$work"
fi

# The npm readers, exactly the versions and checksums of the lockfile, with no install scripts run.
if ! cmp -s "$npm_manifest/package-lock.json" "$node_dir/installed-lock.json"; then
  echo "setup: installing the npm packages of the reader tests"
  rm -rf "$node_dir"
  mkdir -p "$node_dir"
  cp "$npm_manifest/package.json" "$npm_manifest/package-lock.json" "$node_dir/"
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$npm_manifest/package-lock.json" "$node_dir/installed-lock.json"
fi

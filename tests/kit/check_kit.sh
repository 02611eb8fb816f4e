#!/usr/bin/env bash
# Proves the release kit that scripts/package.sh made in dist/: the zip's contents, a C host built
# by a second toolchain (clang and lld-link against quilbrexAds.lib, no C runtime) run under Wine,
# the Pascal and Visual Basic declarations, a Free Pascal host, and the .deb installed into a fresh
# root with qbx (and qbxd, when the kit has it) run from there. Work files go to build/kit.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
here=tests/kit
version=$(grep -v '^#' VERSION | head -n 1)
zip_file="dist/quilbrexAds-$version-win32.zip"
deb_file="dist/quilbrexads_${version}_amd64.deb"
work="$top/build/kit"
failures=0

fail() { echo "FAIL $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }
expect() {  # id, command...: passes when the command succeeds
  local id=$1; shift
  if "$@"; then pass "$id"; else fail "$id"; fi
}

for f in "$zip_file" "$deb_file"; do
  [ -f "$f" ] || { echo "check_kit: $f not found: run scripts/package.sh first" >&2; exit 1; }
done
rm -rf "$work"
mkdir -p "$work"

echo "== the Windows kit: $zip_file"
kit="$work/quilbrexAds-$version-win32"
unzip -q "$zip_file" -d "$work"
listed=$(unzip -Z1 "$zip_file")
wanted=(quilbrexAds.dll quilbrexAds.h quilbrexAds.def libquilbrexAds.a quilbrexAds.lib
        quilbrexAds.pas quilbrexAds.bas qbx.exe HOSTS.md)
# The server is in the kit whenever the build made it.
[ -f build/win32/qbxd.exe ] && wanted+=(qbxd.exe)
for f in "${wanted[@]}"; do
  expect "zip.$f" grep -qx "quilbrexAds-$version-win32/$f" <<<"$listed"
done
[ -f build/win32/qbxd.exe ] || echo "skip zip.qbxd.exe: the build made no qbxd.exe"
expect declarations python3 "$here/check_declarations.py" \
  "$kit/quilbrexAds.def" "$kit/quilbrexAds.pas" "$kit/quilbrexAds.bas"

echo "== a C host built with clang and lld-link against quilbrexAds.lib, run under Wine"
host="$work/c_host"
mkdir -p "$host"
for lib in kernel32 version; do
  llvm-dlltool -m i386 -k -d "$here/$lib.def" -l "$host/$lib.lib"
done
clang --target=i686-pc-windows-msvc -fuse-ld=lld -O1 -Wall -Wextra -Werror -ffreestanding \
  -fno-builtin -nostdlib -I"$kit" "$here/kit_host.c" "$kit/quilbrexAds.lib" \
  "$host/kernel32.lib" "$host/version.lib" -Wl,/entry:KitMain,/subsystem:console \
  -o "$kit/kit_host.exe"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY WAYLAND_DISPLAY
trap 'sh "$top/tests/e2e/wine_fixture.sh" stop' EXIT
sh tests/e2e/wine_fixture.sh start "$work/wine_start.log"
if (cd "$kit" && QBX_KIT_VERSION=$version timeout 120 wine kit_host.exe | tr -d '\r'); then
  pass "c_host"
else
  fail "c_host (the lines above say which check)"
fi

echo "== the Debian package: $deb_file"
field() { dpkg-deb -f "$deb_file" "$1"; }
expect "deb.package" test "$(field Package)" = quilbrexads
expect "deb.version" test "$(field Version)" = "$version"
expect "deb.architecture" test "$(field Architecture)" = amd64
contents=$(dpkg-deb --contents "$deb_file" | awk '{print $6}')
files=(./usr/bin/qbx ./usr/lib/x86_64-linux-gnu/libquilbrexAds.so ./usr/include/quilbrexAds.h)
[ -f build/linux/qbxd ] && files+=(./usr/bin/qbxd)
[ -f server/qbxd.service ] && files+=(./lib/systemd/system/qbxd.service)
for f in "${files[@]}"; do expect "deb.contents.${f#./}" grep -qx "$f" <<<"$contents"; done

# A fresh root with its own dpkg database that knows only the packages the .deb depends on, as
# this system has them installed, so dpkg checks the Depends line against real packages.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
for dep in $(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'); do
  installed=$(dpkg-query -W -f='${binary:Package}\n' "$dep:amd64" 2>/dev/null ||
              dpkg-query -W -f='${binary:Package}\n' "$dep")
  { dpkg-query -s "$installed"; echo; } >>"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/info/$installed.list"
done
expect "deb.install" dpkg --force-not-root --root="$root" -i "$deb_file"
expect "deb.installed" test "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' \
  quilbrexads)" = "install ok installed"
lib_dir="$root/usr/lib/x86_64-linux-gnu"
for f in "$root/usr/bin/"* "$lib_dir/libquilbrexAds.so"; do
  expect "deb.no_build_path.${f#"$root/"}" \
    sh -c "! readelf -d '$f' | grep -Eq 'RPATH|RUNPATH'"
done

echo "== qbx from the package"
run="$work/qbx_run"
mkdir -p "$run/data" "$run/out"
qbx() { LD_LIBRARY_PATH="$lib_dir" QUILBREX_MESSAGE_LOG="$run/messages.log" \
          "$root/usr/bin/qbx" "$@" >>"$run/qbx.log" 2>&1; }
expect "qbx.exec" qbx exec "$run/data" "CREATE TABLE parts (id INTEGER, name CHAR(10))" \
  "INSERT INTO parts VALUES (7, 'washer')"
expect "qbx.select" qbx select "$run/data" "$run/out" PARTS.DBF "SELECT * FROM parts"
expect "qbx.show" sh -c "LD_LIBRARY_PATH='$lib_dir' '$root/usr/bin/qbx' show '$run/out/PARTS.DBF' |
  grep -q washer"
grep -q . "$run/out/PARTS.DBF" || cat "$run/qbx.log"

echo "== qbxd from the package"
if [ -x "$root/usr/bin/qbxd" ]; then
  expect "qbxd.help" sh -c "LD_LIBRARY_PATH='$lib_dir' timeout 10 '$root/usr/bin/qbxd' --help \
    >'$work/qbxd_help.log' 2>&1"
  unit_file="$root/lib/systemd/system/qbxd.service"
  if [ -f "$unit_file" ]; then
    exec_start=$(sed -n 's/^ExecStart=-\{0,1\}\([^ ]*\).*/\1/p' "$unit_file" | head -n 1)
    expect "qbxd.unit_exec_start" test -x "$root$exec_start"
  fi
  # The installed server on a free loopback port serves the installed qbx, and stops on SIGTERM.
  LD_LIBRARY_PATH="$lib_dir" "$root/usr/bin/qbxd" --listen 127.0.0.1:0 \
    --share "$run/data=$run/data" 2>"$work/qbxd.log" &
  server=$!
  for _ in $(seq 100); do grep -q 'listening on' "$work/qbxd.log" && break; sleep 0.05; done
  address=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/qbxd.log" | sed 's/.*on //')
  expect "qbxd.listens" test -n "$address"
  expect "qbxd.serves" sh -c "LD_LIBRARY_PATH='$lib_dir' QUILBREX_SERVER='$address' \
    QUILBREX_MESSAGE_LOG='$run/messages.log' '$root/usr/bin/qbx' --remote-only select \
    '$run/data' '$run/out' REMOTE.DBF 'SELECT * FROM parts' >>'$run/qbx.log' 2>&1 &&
    grep -q washer '$run/out/REMOTE.DBF'"
  kill -TERM "$server" 2>/dev/null || true
  expect "qbxd.stops" wait "$server"
else
  echo "skip qbxd: the package has no qbxd (the build made none)"
fi

echo "== a Free Pascal host through quilbrexAds.pas"
pas="$work/pascal"
mkdir -p "$pas/windows" "$pas/run"
cp "$kit/quilbrexAds.pas" "$pas/"
# The Windows declarations compile too (stdcall, name and index), though not for Win32 here.
expect "pascal.windows_unit" sh -c "fpc -vew -dMSWINDOWS -FU'$pas/windows' '$pas/quilbrexAds.pas' \
  >'$pas/windows.log' 2>&1 || { cat '$pas/windows.log'; exit 1; }"
if fpc -vew -FU"$pas" -Fu"$pas" -Fl"$lib_dir" -o"$pas/kit_host" "$here/kit_host.pas" \
     >"$pas/build.log" 2>&1; then
  if LD_LIBRARY_PATH="$lib_dir" QUILBREX_MESSAGE_LOG="$pas/messages.log" \
       timeout 60 "$pas/kit_host" "$pas/run"; then
    pass "pascal_host"
  else
    fail "pascal_host (the lines above say which check)"
  fi
else
  cat "$pas/build.log"
  fail "pascal_host.build"
fi

expect "deb.remove" dpkg --force-not-root --root="$root" -r quilbrexads
expect "deb.removed_files" test ! -e "$root/usr/bin/qbx" -a ! -e "$lib_dir/libquilbrexAds.so"

if [ $failures -ne 0 ]; then
  echo "check_kit: $failures checks failed"
  exit 1
fi
echo "check_kit: the kit is sound"

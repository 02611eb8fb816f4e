#!/usr/bin/env bash
# Proves the release kit that scripts/package.sh made in dist/: the zip's contents, its stripped
# images and their debug files, a C host built by a second toolchain (clang and lld-link against
# quilbrexAds.lib, no C runtime) run under Wine, the Pascal and Visual Basic declarations, and
# the .deb (check_deb.sh: lintian, the unit's exposure, installed with its maintainer scripts,
# qbx and qbxd run as installed, a Free Pascal host, removal and purge). Work files go to
# build/kit.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
here=tests/kit
version=$(grep -v '^#' VERSION | head -n 1)
zip_file="dist/quilbrexAds-$version-win32.zip"
deb_file="dist/quilbrexads_${version}_amd64.deb"
work="$top/build/kit"
. "$here/checks.sh"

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
        quilbrexAds.pas quilbrexAds.bas qbx.exe HOSTS.md README.md LICENSE quilbrexAds.dll.debug
        qbx.exe.debug)
# The server is in the kit whenever the build made it.
[ -f build/win32/qbxd.exe ] && wanted+=(qbxd.exe qbxd.exe.debug)
for f in "${wanted[@]}"; do
  expect "zip.$f" grep -qx "quilbrexAds-$version-win32/$f" <<<"$listed"
done
[ -f build/win32/qbxd.exe ] || echo "skip zip.qbxd.exe: the build made no qbxd.exe"
expect declarations python3 "$here/check_declarations.py" \
  "$kit/quilbrexAds.def" "$kit/quilbrexAds.pas" "$kit/quilbrexAds.bas"

# Each image without debug sections, naming its debug file and that file's CRC, which holds them.
debug_link() {  # image, debug file: the image's .gnu_debuglink names the file and its CRC
  python3 - "$1" "$2" <<'EOF'
import os, subprocess, sys, tempfile, zlib
image, debug = sys.argv[1:]
with tempfile.TemporaryDirectory() as tmp:
    section = os.path.join(tmp, "link")
    subprocess.run(["i686-w64-mingw32-objcopy", "--dump-section", ".gnu_debuglink=" + section,
                    image, os.path.join(tmp, "copy")], check=True)
    data = open(section, "rb").read()
name = data[:data.index(b"\0")].decode()
crc = int.from_bytes(data[-4:], "little")
sys.exit(0 if name == os.path.basename(debug) and crc == zlib.crc32(open(debug, "rb").read())
         else 1)
EOF
}
for f in "${wanted[@]}"; do
  case "$f" in *.dll|*.exe) ;; *) continue ;; esac
  sections=$(i686-w64-mingw32-objdump -h "$kit/$f")
  expect "zip.stripped.$f" sh -c "! grep -q '\.debug_' <<'EOF'
$sections
EOF"
  expect "zip.debug_file.$f" sh -c "i686-w64-mingw32-objdump -h '$kit/$f.debug' |
    grep -q '\.debug_info'"
  expect "zip.debug_link.$f" debug_link "$kit/$f" "$kit/$f.debug"
done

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

# The README's C example, built with MinGW against the kit's import library and run as the README
# runs it: Linux folders through Z:, the message boxes into QUILBREX_MESSAGE_LOG.
echo "== the README's C host under Wine"
readme="$work/readme_host"
mkdir -p "$readme/data" "$readme/out"
sed -n '/^A host calls them like any Win32 function/,/^```$/{/^```c$/,/^```$/p}' README.md |
  sed '1d;$d' >"$readme/host.c"
build/linux/qbx exec "$readme/data" \
  "CREATE TABLE customers (id INTEGER, city CHAR(20), active LOGICAL)" \
  "INSERT INTO customers VALUES (1, 'Leeds', FALSE)" >"$readme/qbx.log"
expect "readme_host.build" i686-w64-mingw32-gcc -Wall -Werror "$readme/host.c" -I"$kit" \
  "$kit/libquilbrexAds.a" -o "$readme/host.exe"
cp "$kit/quilbrexAds.dll" "$readme/"
expect "readme_host.runs" sh -c "cd '$readme' && QUILBREX_MESSAGE_LOG='$(winepath -w "$readme/messages.log")' \
  timeout 120 wine host.exe '$(winepath -w "$readme/data")' '$(winepath -w "$readme/out")' |
  tr -d '\r' | grep -q 'RESULT.DBF written' && test -f '$readme/out/RESULT.DBF'"
expect "readme_host.no_directory" sh -c "cd '$readme' && \
  QUILBREX_MESSAGE_LOG='$(winepath -w "$readme/messages.log")' timeout 120 wine host.exe \
  'D:\\DATA' '$(winepath -w "$readme/out")' | tr -d '\r' | grep -q -- '-> -2' &&
  grep -q 'Directory \"D:.DATA\" not found !' '$readme/messages.log'"

# The package's checks install it into a view of this system in namespaces of their own.
set +e
unshare --mount --net --propagation private "$here/check_deb.sh" "$deb_file" "$work" "$kit"
deb_failures=$?
set -e
failures=$((failures + deb_failures))

if [ $failures -ne 0 ]; then
  echo "check_kit: $failures checks failed"
  exit 1
fi
echo "check_kit: the kit is sound"

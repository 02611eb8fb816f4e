#!/usr/bin/env bash
# Makes the release kit from what scripts/build.sh built: dist/quilbrexAds-VERSION-win32.zip (the
# DLL, its header, .def, import libraries, Pascal and Visual Basic declarations, qbx.exe, qbxd.exe,
# the host guide) and dist/quilbrexads_VERSION_amd64.deb (qbx, qbxd and its unit, the library, the
# header). VERSION comes from the top-level VERSION file.
#   scripts/package.sh                  every artifact must exist, else it names the missing ones
#   scripts/package.sh --allow-missing  makes the kit of what exists, naming what it leaves out
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

allow_missing=0
for arg in "$@"; do
  case "$arg" in
    --allow-missing) allow_missing=1 ;;
    -h|--help) sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown argument $arg (--allow-missing)" >&2; exit 2 ;;
  esac
done

version=$(grep -v '^#' VERSION | head -n 1)
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
  echo "package.sh: VERSION must hold MAJOR.MINOR.PATCH, found \"$version\"" >&2; exit 1; }

win=build/win32
linux=build/linux
unit=server/qbxd.service
# The library and its host are the kit; the server comes in its own build and may be absent.
core=("$win/quilbrexAds.dll" "$win/libquilbrexAds.a" "$win/qbx.exe"
      "$linux/libquilbrexAds.so" "$linux/qbx")
server=("$win/qbxd.exe" "$linux/qbxd" "$unit")

missing_core=()
for f in "${core[@]}"; do [ -f "$f" ] || missing_core+=("$f"); done
if [ ${#missing_core[@]} -gt 0 ]; then
  echo "package.sh: missing ${missing_core[*]}: run scripts/build.sh linux win32 first" >&2
  exit 1
fi
missing_server=()
for f in "${server[@]}"; do [ -f "$f" ] || missing_server+=("$f"); done
if [ ${#missing_server[@]} -gt 0 ]; then
  if [ $allow_missing -eq 0 ]; then
    echo "package.sh: missing ${missing_server[*]} (the qbxd server);" \
         "build it, or pass --allow-missing to make the kit without it" >&2
    exit 1
  fi
  echo "package.sh: leaving out ${missing_server[*]}, which the build did not produce" >&2
fi
present() { [ -f "$1" ]; }

dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14 || true)
[ -n "$dlltool" ] || {
  echo "package.sh: llvm-dlltool not found (run scripts/setup.sh)" >&2; exit 1; }

stage="$top/build/package"
rm -rf "$stage"
mkdir -p "$stage" dist

# The Windows kit: one folder in the zip, named like the zip.
name="quilbrexAds-$version-win32"
kit="$stage/$name"
mkdir -p "$kit"
cp "$win/quilbrexAds.dll" "$win/libquilbrexAds.a" "$win/qbx.exe" library/quilbrexAds.h \
   library/quilbrexAds.def library/quilbrexAds.pas library/quilbrexAds.bas "$kit/"
cp docs/HOSTS.md "$kit/HOSTS.md"
present "$win/qbxd.exe" && cp "$win/qbxd.exe" "$kit/"
# The MSVC-style import library: undecorated import names (-k), decorated stdcall symbols.
"$dlltool" -m i386 -k -d library/quilbrexAds.def -l "$kit/quilbrexAds.lib"
zip_file="dist/$name.zip"
rm -f "$zip_file"
(cd "$stage" && zip -q -X -r "$top/$zip_file" "$name")
echo "package.sh: $zip_file"

# The Debian package, staged by CMake's install rules (which leave no build path in the programs).
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
root="$stage/deb"
cmake -S . -B "$linux" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  >/dev/null
DESTDIR="$root" cmake --install "$linux" --strip >/dev/null
if present "$linux/qbxd" && [ ! -f "$root/usr/bin/qbxd" ]; then
  install -m 0755 "$linux/qbxd" "$root/usr/bin/qbxd"
fi
present "$unit" && install -D -m 0644 "$unit" "$root/lib/systemd/system/$(basename "$unit")"

# Dependencies on system libraries, from the ELF files themselves.
shlibs="$stage/shlibs"
mkdir -p "$shlibs/debian"
printf 'Source: quilbrexads\n\nPackage: quilbrexads\nArchitecture: amd64\n' \
  >"$shlibs/debian/control"
elves=()
for f in "$root/usr/bin/"* "$root/usr/lib/$multiarch/"*.so; do elves+=("-e$f"); done
depends=$(cd "$shlibs" && dpkg-shlibdeps -O -l"$root/usr/lib/$multiarch" "${elves[@]}" 2>/dev/null |
          sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

summary="quilbrexAds database access library and its command-line host"
server_line=""
if [ -f "$root/usr/bin/qbxd" ]; then
  summary="quilbrexAds database access library, host and server"
  server_line=" qbxd, the database server, comes with its systemd unit (not enabled on install)."
fi
mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<EOF
Package: quilbrexads
Version: $version
Architecture: amd64
Maintainer: quilbrexAds developers <dev@quilbrexads.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: database
Priority: optional
Description: $summary
 libquilbrexAds.so with the eight flat functions declared in quilbrexAds.h (open a
 database in a data directory, run SQL, write a query's result as a DBF table, copy a
 table's structure), and qbx, the command-line host that drives them.
$server_line
EOF
sed -i '/^$/d' "$root/DEBIAN/control"
deb_file="dist/quilbrexads_${version}_amd64.deb"
rm -f "$deb_file"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb_file" >/dev/null
echo "package.sh: $deb_file"

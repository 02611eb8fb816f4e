#!/usr/bin/env bash
# Makes the release kit from what scripts/build.sh built: dist/quilbrexAds-VERSION-win32.zip (the
# DLL, qbx.exe and qbxd.exe stripped, each with its debug file, the header, .def, import libraries,
# Pascal and Visual Basic declarations, the host guide, the README and the licence) and
# dist/quilbrexads_VERSION_amd64.deb (qbx, qbxd with its unit, settings and maintainer scripts,
# the library, the header, the manual pages; packaging/ holds its Debian files). VERSION comes
# from the top-level VERSION file.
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
cp "$win/libquilbrexAds.a" library/quilbrexAds.h library/quilbrexAds.def library/quilbrexAds.pas \
   library/quilbrexAds.bas docs/HOSTS.md README.md LICENSE "$kit/"
# The images ship without their symbols and debug sections; each has them in NAME.debug beside
# it, which a debugger finds through the image's .gnu_debuglink (the file's name and its CRC).
objcopy=i686-w64-mingw32-objcopy
images=("$win/quilbrexAds.dll" "$win/qbx.exe")
present "$win/qbxd.exe" && images+=("$win/qbxd.exe")
for image in "${images[@]}"; do
  base=$(basename "$image")
  "$objcopy" --only-keep-debug "$image" "$kit/$base.debug"
  (cd "$kit" && "$objcopy" --strip-all --add-gnu-debuglink="$base.debug" "$top/$image" "$base")
done
# The MSVC-style import library: undecorated import names (-k), decorated stdcall symbols.
"$dlltool" -m i386 -k -d library/quilbrexAds.def -l "$kit/quilbrexAds.lib"
zip_file="dist/$name.zip"
rm -f "$zip_file"
(cd "$stage" && zip -q -X -r "$top/$zip_file" "$name")
echo "package.sh: $zip_file"

# The Debian package, staged by CMake's install rules (which leave no build path in the programs);
# its Debian files are in packaging/.
changelog_version=$(sed -n '1s/^quilbrexads (\([^)]*\)).*/\1/p' packaging/changelog)
[ "$changelog_version" = "$version" ] || {
  echo "package.sh: the first entry of packaging/changelog is \"$changelog_version\", VERSION" \
       "is $version: add an entry for $version" >&2; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
root="$stage/deb"
cmake -S . -B "$linux" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  >/dev/null
DESTDIR="$root" cmake --install "$linux" --strip >/dev/null
if present "$linux/qbxd" && [ ! -f "$root/usr/bin/qbxd" ]; then
  install -m 0755 "$linux/qbxd" "$root/usr/bin/qbxd"
fi
doc="$root/usr/share/doc/quilbrexads"
install -D -m 0644 packaging/copyright "$doc/copyright"
gzip -9n <packaging/changelog >"$doc/changelog.gz"
install -D -m 0644 packaging/lintian-overrides "$root/usr/share/lintian/overrides/quilbrexads"
man_page() {  # source, section folder
  install -d "$root/usr/share/man/$2"
  gzip -9n <"$1" >"$root/usr/share/man/$2/$(basename "$1").gz"
}
man_page docs/man/qbx.1 man1
mkdir -p "$root/DEBIAN"
# The package provides the library's SONAME, libquilbrexAds.so.1, and has ldconfig's cache
# refreshed whenever it comes or goes.
echo "libquilbrexAds 1 quilbrexads (>= $version)" >"$root/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
server_files=0
if [ -f "$root/usr/bin/qbxd" ] && present "$unit"; then
  server_files=1
  man_page docs/man/qbxd.8 man8
  install -D -m 0644 "$unit" "$root/lib/systemd/system/$(basename "$unit")"
  install -D -m 0644 packaging/qbxd.conf "$root/etc/qbxd/qbxd.conf"
  echo /etc/qbxd/qbxd.conf >"$root/DEBIAN/conffiles"
  for script in postinst prerm postrm; do
    install -m 0755 "packaging/$script" "$root/DEBIAN/$script"
  done
fi

# Dependencies on system libraries, from the ELF files themselves.
shlibs="$stage/shlibs"
mkdir -p "$shlibs/debian"
printf 'Source: quilbrexads\n\nPackage: quilbrexads\nArchitecture: amd64\n' \
  >"$shlibs/debian/control"
elves=()
for f in "$root/usr/bin/"* "$root/usr/lib/$multiarch/"*.so.*; do
  [ -L "$f" ] || elves+=("-e$f")
done
# -x: the programs need the library of this very package, which is no dependency.
depends=$(cd "$shlibs" && dpkg-shlibdeps -O -xquilbrexads -l"$root/usr/lib/$multiarch" "${elves[@]}" 2>/dev/null |
          sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# The maintainer scripts make the server's user with adduser.
[ $server_files -eq 0 ] || depends="adduser, $depends"

summary="database access library and its command-line host"
server_text=""
if [ $server_files -eq 1 ]; then
  summary="database access library, host and server"
  server_text=" qbxd, the database server, comes with its systemd unit (not enabled on
 installation), its settings in /etc/qbxd/qbxd.conf (no share until the operator
 names one), its user qbxd and a key made at installation."
fi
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
 libquilbrexAds.so.1 with the eight flat functions declared in quilbrexAds.h:
 open a database in a data directory, run SQL, write a query's result as a
 DBF table, copy a table's structure. qbx, the command-line host, drives them.
$server_text
EOF
sed -i '/^$/d' "$root/DEBIAN/control"
# The files' checksums for debsums and dpkg --verify, as dh_md5sums makes them (conffiles aside).
(cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
  LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
deb_file="dist/quilbrexads_${version}_amd64.deb"
rm -f "$deb_file"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb_file" >/dev/null
echo "package.sh: $deb_file"

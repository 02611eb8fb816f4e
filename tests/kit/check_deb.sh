#!/usr/bin/env bash
# Proves the Debian package of the kit as an operator meets it: lintian, the unit's exposure in
# systemd-analyze security, then an installation by dpkg into a copy-on-write view of this system
# (an overlay of / on a tmpfs, in a mount and network namespace of its own, so nothing of it
# reaches the system and the server's port is free), the maintainer scripts run by dpkg in it,
# qbx and qbxd run there as installed (qbxd as the service's ExecStart line, as the user qbxd),
# the manual pages against the programs' usage, a Free Pascal host against the installed library,
# removal and purge.
#   unshare --mount --net --propagation private tests/kit/check_deb.sh DEB WORK_DIR KIT_DIR
# The exit code is the number of failed checks (at most 100).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
here=tests/kit
deb_file=$1
work=$2
kit=$3
version=$(grep -v '^#' VERSION | head -n 1)
. "$here/checks.sh"
server_pid=""
# A server left running by a failed check ends with the checks.
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true' EXIT

echo "== the Debian package: $deb_file"
field() { dpkg-deb -f "$deb_file" "$1"; }
expect "deb.package" test "$(field Package)" = quilbrexads
expect "deb.version" test "$(field Version)" = "$version"
expect "deb.architecture" test "$(field Architecture)" = amd64
contents=$(dpkg-deb --contents "$deb_file" | awk '{print $6}')
multiarch_lib=usr/lib/x86_64-linux-gnu
files=(./usr/bin/qbx ./$multiarch_lib/libquilbrexAds.so.1.0.0 ./$multiarch_lib/libquilbrexAds.so.1
       ./$multiarch_lib/libquilbrexAds.so ./usr/include/quilbrexAds.h ./usr/share/man/man1/qbx.1.gz
       ./usr/share/doc/quilbrexads/copyright ./usr/share/doc/quilbrexads/changelog.gz)
server=0
if [ -f build/linux/qbxd ] && [ -f server/qbxd.service ]; then
  server=1
  files+=(./usr/bin/qbxd ./lib/systemd/system/qbxd.service ./usr/share/man/man8/qbxd.8.gz
          ./etc/qbxd/qbxd.conf)
fi
for f in "${files[@]}"; do expect "deb.contents.${f#./}" grep -qx "$f" <<<"$contents"; done
# No key travels in the package: the installation makes one.
expect "deb.no_key" sh -c "! grep -q '/etc/qbxd/key' <<'EOF'
$contents
EOF"
mkdir -p "$work/unpacked"
dpkg-deb -x "$deb_file" "$work/unpacked"
expect "deb.soname" sh -c "readelf -d '$work/unpacked/$multiarch_lib/libquilbrexAds.so.1.0.0' |
  grep -q 'SONAME.*\[libquilbrexAds.so.1\]'"
expect "deb.lintian" sh -c "lintian --fail-on error,warning '$deb_file' >'$work/lintian.log' 2>&1 ||
  { cat '$work/lintian.log'; exit 1; }"

# The root: every directory of this system seen through an overlay whose writes go to a tmpfs.
root="$work/root"
mkdir -p "$work/layers" "$root"
{
  mount -t tmpfs -o mode=0755 kit-layers "$work/layers" &&
    mkdir -p "$work/layers/upper" "$work/layers/work" &&
    mount -t overlay kit-root \
      -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$root" &&
    mount --rbind /dev "$root/dev" && mount --rbind /proc "$root/proc" && ip link set lo up
} || { echo "check_deb: cannot make the root to install into (this needs root, in namespaces" \
            "of its own: unshare --mount --net)" >&2; exit 100; }
in_root() { chroot "$root" "$@"; }

dpkg_quiet() { dpkg --root="$root" "$@" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }; }
expect "deb.install" dpkg_quiet -i "$deb_file"
expect "deb.installed" test "$(dpkg-query --root="$root" -W -f='${Status}' quilbrexads)" = \
  "install ok installed"
lib_dir="$root/$multiarch_lib"
for f in "$root/usr/bin/qbx" "$root/usr/bin/qbxd" "$lib_dir/libquilbrexAds.so.1.0.0"; do
  [ -e "$f" ] || continue
  expect "deb.no_build_path.${f#"$root/"}" sh -c "! readelf -d '$f' | grep -Eq 'RPATH|RUNPATH'"
done
# The ldconfig trigger ran: programs find the library by its SONAME alone.
expect "deb.ldconfig" sh -c "chroot '$root' ldconfig -p | grep -q 'libquilbrexAds.so.1 '"

echo "== qbx from the package"
mkdir -p "$root/tmp/qbx_run/data" "$root/tmp/qbx_run/out"
qbx() { in_root env QUILBREX_MESSAGE_LOG=/tmp/qbx_run/messages.log /usr/bin/qbx "$@" \
          >>"$work/qbx.log" 2>&1; }
expect "qbx.exec" qbx exec /tmp/qbx_run/data "CREATE TABLE parts (id INTEGER, name CHAR(10))" \
  "INSERT INTO parts VALUES (7, 'washer')"
expect "qbx.select" qbx select /tmp/qbx_run/data /tmp/qbx_run/out PARTS.DBF "SELECT * FROM parts"
expect "qbx.show" sh -c "chroot '$root' /usr/bin/qbx show /tmp/qbx_run/out/PARTS.DBF | grep -q washer"

# The manual pages name every option the programs' usage lists, and every dot command of the shell.
documents() {  # manual page, words...: each word is in the page (as roff spells a "-")
  local file=$1 page word missing=()
  page=$(zcat "$root$file")
  shift
  for word in "$@"; do grep -qF -- "${word//-/\\-}" <<<"$page" || missing+=("$word"); done
  [ ${#missing[@]} -eq 0 ] || { echo "$file lacks: ${missing[*]}"; return 1; }
}
usage_options() { grep -o -- '--[a-z][a-z-]*' | sort -u; }
mapfile -t qbx_words < <(in_root /usr/bin/qbx --help 2>&1 | usage_options;
  echo .help | in_root /usr/bin/qbx shell /tmp/qbx_run/data 2>&1 | grep -o '^ *\.[a-z]*' | tr -d ' ')
expect "man.qbx" documents /usr/share/man/man1/qbx.1.gz "${qbx_words[@]}"

if [ $server -eq 1 ]; then
  echo "== qbxd from the package, started as its unit starts it"
  unit_file="$root/lib/systemd/system/qbxd.service"
  expect "unit.security" sh -c "systemd-analyze security --offline=true '$unit_file' \
    >'$work/security.log' 2>&1; grep -Eq 'Overall exposure level for qbxd.service: [0-9.]+ \
(PERFECT|SAFE|OK)' '$work/security.log' || { tail -n 30 '$work/security.log'; exit 1; }"
  grep -o 'Overall exposure level.*' "$work/security.log" | sed 's/^/     /' || true
  # The unit as systemd reads it in the installed system: directives, the program, the user.
  expect "unit.verify" sh -c "systemd-analyze verify --man=no --root='$root' qbxd.service \
    >'$work/verify.log' 2>&1 && test ! -s '$work/verify.log' || { cat '$work/verify.log'; exit 1; }"
  expect "qbxd.user" sh -c "chroot '$root' getent passwd qbxd >/dev/null"
  owner() { in_root stat -c '%U:%G %a' "$1"; }
  expect "qbxd.state_dir" test "$(owner /var/lib/qbxd)" = "qbxd:qbxd 750"
  expect "qbxd.data_dir" test "$(owner /var/lib/qbxd/data)" = "qbxd:qbxd 750"
  expect "qbxd.key" test "$(owner /etc/qbxd/key)" = "qbxd:qbxd 600"
  first_key=$(cat "$root/etc/qbxd/key")
  expect "qbxd.key_length" test ${#first_key} -ge 32
  expect "qbxd.conffile" grep -qx /etc/qbxd/qbxd.conf "$root/var/lib/dpkg/info/quilbrexads.conffiles"
  # The command line of the unit's ExecStart, word by word (it holds no quotes).
  read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit_file" | head -n 1)"
  user=$(sed -n 's/^User=//p' "$unit_file")
  group=$(sed -n 's/^Group=//p' "$unit_file")
  expect "qbxd.unit_exec_start" test -x "$root${exec_start[0]}"
  mapfile -t qbxd_words < <(in_root /usr/bin/qbxd --help 2>&1 | usage_options)
  expect "man.qbxd" documents /usr/share/man/man8/qbxd.8.gz "${qbxd_words[@]}"
  uid=$(in_root id -u "$user")
  gid=$(in_root getent group "$group" | cut -d: -f3)
  start_server() {  # log file
    # chroot and setpriv each execute the next program: $! is the server's own process.
    chroot "$root" setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs \
      "${exec_start[@]}" 2>"$1" &
    server_pid=$!
    # Up to 30 s: the kit is checked beside other test runs, on a machine that may be busy.
    for _ in $(seq 600); do
      grep -q 'listening on' "$1" && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    cat "$1"
    return 1
  }
  stop_server() { kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid"; }
  remote() {  # qbx arguments...: through the server, proving the key as a client would
    in_root env QUILBREX_SERVER_KEY_FILE=/tmp/client.key QUILBREX_MESSAGE_LOG=/tmp/remote.log \
      /usr/bin/qbx --remote-only "$@" >>"$work/remote.log" 2>&1
  }
  install -m 0600 "$root/etc/qbxd/key" "$root/tmp/client.key"

  # As shipped: it runs, asks for the key, and serves nothing.
  expect "qbxd.starts" start_server "$work/qbxd.log"
  expect "qbxd.shares_nothing" grep -q 'no share is set in "/etc/qbxd/qbxd.conf"' "$work/qbxd.log"
  expect "qbxd.refuses" sh -c "! chroot '$root' env QUILBREX_SERVER_KEY_FILE=/tmp/client.key \
    QUILBREX_MESSAGE_LOG=/tmp/refused.log /usr/bin/qbx --remote-only open /var/lib/qbxd/data \
    >'$work/refused.log' 2>&1 && grep -q 'Error 5005' '$root/tmp/refused.log'"
  expect "qbxd.asks_for_the_key" sh -c "! chroot '$root' /usr/bin/qbx --remote-only open \
    /var/lib/qbxd/data >'$work/no_key.log' 2>&1 && grep -q 'key' '$work/no_key.log'"
  expect "qbxd.stops" stop_server

  # The operator names a share; the server then serves it, writing as the user qbxd.
  echo 'share = /var/lib/qbxd/data=/var/lib/qbxd/data' >>"$root/etc/qbxd/qbxd.conf"
  expect "qbxd.starts_with_a_share" start_server "$work/qbxd_share.log"
  expect "qbxd.serves" remote exec /var/lib/qbxd/data "CREATE TABLE parts (id INTEGER)" \
    "INSERT INTO parts VALUES (7)"
  expect "qbxd.select" remote select /var/lib/qbxd/data /tmp RESULT.DBF "SELECT * FROM parts"
  expect "qbxd.writes_as_its_user" test "$(in_root stat -c %U /var/lib/qbxd/data/parts.qdt)" = qbxd
  [ $failures -eq 0 ] || cat "$work/qbxd_share.log" "$root/tmp/remote.log" 2>/dev/null || true
  expect "qbxd.stops_with_a_share" stop_server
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

echo "== removal and purge"
expect "deb.remove" dpkg_quiet -r quilbrexads
expect "deb.removed_files" test ! -e "$root/usr/bin/qbx" -a ! -e "$lib_dir/libquilbrexAds.so.1"
if [ $server -eq 1 ]; then
  expect "deb.remove_keeps_the_data" test -f "$root/var/lib/qbxd/data/parts.qdt" \
    -a -f "$root/etc/qbxd/key" -a -f "$root/etc/qbxd/qbxd.conf"
fi
expect "deb.purge" dpkg_quiet --purge quilbrexads
if [ $server -eq 1 ]; then
  expect "deb.purge_removes_the_data" test ! -e "$root/var/lib/qbxd" -a ! -e "$root/etc/qbxd"
  # A new installation makes a new key.
  expect "deb.reinstall" dpkg_quiet -i "$deb_file"
  expect "deb.new_key" test "$(cat "$root/etc/qbxd/key")" != "$first_key"
fi
exit $((failures > 100 ? 100 : failures))

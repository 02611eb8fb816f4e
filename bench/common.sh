# shellcheck shell=bash
# What the benchmark scripts share; sourced by them after `set -euo pipefail`, with $top the
# project's folder and $work the script's scratch folder.

# Commands timed in turn: in_turn ROUNDS NAME... where each NAME is an array that holds a command.
# Runs the commands one after the other, ROUNDS rounds, so that a change of the machine's load falls
# on every side of a ratio; then prints, for each in order, "median_seconds median_peak_kib". What
# the Nth command prints is kept in $work/in_turn.out.N, a line or more per run. The variable
# in_turn_before may name a function run (untimed) before every run; a failed command ends the
# script with its error output.
in_turn_before=""
in_turn() {
  local rounds=$1
  shift
  local round i
  for ((i = 1; i <= $#; i++)); do : >"$work/in_turn.$i" && : >"$work/in_turn.out.$i"; done
  for ((round = 1; round <= rounds; round++)); do
    for ((i = 1; i <= $#; i++)); do
      local ref="${!i}[@]"
      local -a command=("${!ref}")
      [ -z "$in_turn_before" ] || "$in_turn_before"
      sync  # no writeback of an earlier run's files during this one
      if ! /usr/bin/time -o "$work/in_turn.time" -f "%e %M" "${command[@]}" </dev/null \
          >>"$work/in_turn.out.$i" 2>"$work/in_turn.err"; then
        echo "failed: ${command[*]}" >&2
        cat "$work/in_turn.err" >&2
        exit 1
      fi
      tail -n 1 "$work/in_turn.time" >>"$work/in_turn.$i"
    done
  done
  for ((i = 1; i <= $#; i++)); do
    printf '%s %s ' "$(median 1 <"$work/in_turn.$i")" "$(median 2 <"$work/in_turn.$i")"
  done
  echo
}

median() {  # FIELD: the median of that field of the lines read
  awk -v f="$1" '{ print $f }' | sort -g |
    awk '{ v[NR] = $1 } END { print NR == 0 ? 0 : NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# DuckDB from the npm registry, the versions locked in bench/duckdb/package-lock.json, installed
# once into the build tree without install scripts (the package for this platform carries its
# binary). Sets $duckdb to a command: duckdb DATABASE THREADS SQL.
duckdb_setup() {
  local dir="$top/build/bench-duckdb"
  if ! cmp -s "$top/bench/duckdb/package-lock.json" "$dir/package-lock.json" ||
     [ ! -d "$dir/node_modules/@duckdb/node-api" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$top/bench/duckdb/package.json" "$top/bench/duckdb/package-lock.json" \
       "$top/bench/duckdb/run.mjs" "$dir/"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  fi
  cp "$top/bench/duckdb/run.mjs" "$dir/"
  duckdb=(node "$dir/run.mjs")
}

# qbxd on a free loopback port serving the folder DATA as itself; LOG is its log. Sets $server
# (its process id) and exports QUILBREX_SERVER; more arguments go to qbxd (with --listen-tls it
# waits for that listener too); $qbxd_program, when set, names another qbxd to start. The
# caller's trap ends it: stop_qbxd.
server=""
start_qbxd() {  # DATA LOG [qbxd arguments...]
  local data=$1 log=$2 arg listeners=1 _
  shift 2
  for arg in "$@"; do [ "$arg" != --listen-tls ] || listeners=2; done
  "${qbxd_program:-$top/build/linux/qbxd}" --listen 127.0.0.1:0 --share "$data=$data" "$@" 2>"$log" &
  server=$!
  for _ in $(seq 600); do  # up to 30 s: the machine may be busy
    [ "$(grep -c 'listening' "$log" || true)" -lt $listeners ] || break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  QUILBREX_SERVER=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$log" | sed 's/.*on //' || true)
  if [ -z "$QUILBREX_SERVER" ] || [ "$(grep -c 'listening' "$log" || true)" -lt $listeners ]; then
    echo "qbxd did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  export QUILBREX_SERVER
}
stop_qbxd() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}

# Debian packages a benchmark needs beyond scripts/setup.sh's, installed as setup installs its own.
bench_packages() {  # PACKAGE...
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing ${missing[*]}"
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# Wine for the Windows programs: a prefix of the benchmarks' own and one wineserver that every run
# shares. start_wine starts it (nothing of Wine's may hold the script's output open, its server
# outliving the commands: what it prints goes to $work/wine.log); stop_wine ends it, from the
# caller's trap too, and does nothing where none runs. wine_path PATH names PATH on Wine's Z:
# drive, the root folder.
stop_wine() {
  [ -d "$top/build/win32/bench/wineprefix" ] || return 0
  WINEPREFIX="$top/build/win32/bench/wineprefix" wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$top/build/win32/bench/wineprefix" wineserver -w </dev/null >/dev/null 2>&1 || true
}
start_wine() {
  export WINEPREFIX="$top/build/win32/bench/wineprefix"
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$WINEPREFIX"
  { stop_wine; wineserver -p && wine wineboot -i; } </dev/null >"$work/wine.log" 2>&1 ||
    { echo "starting Wine failed:" >&2; cat "$work/wine.log" >&2; exit 1; }
}
wine_path() { local p=${1//\//\\}; echo "Z:$p"; }

#!/usr/bin/env bash
# The walls between the layers, proved by experiment. Each experiment adds one forbidden line to a
# copy of a source file of a layer and compiles that translation unit with the flags its target
# really builds with (from compile_commands.json), or runs the include rule of scripts/format.sh
# over it; every experiment must be refused, for the reason it tests, and every file as it is must
# compile the same way (so a refusal is the line's doing, not the command's). Then the arrows of
# docs/DESIGN.md are held against the links of the layer targets: none may point up.
#   scripts/check_walls.sh [BUILD_DIR]    (default build/linux, made by scripts/build.sh linux)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:-build/linux}
[ -f "$build/compile_commands.json" ] || {
  echo "check_walls.sh: no $build/compile_commands.json: run scripts/build.sh linux first" >&2
  exit 2
}

# file | the line added | how it must be refused: "compile" (the header is out of reach) or
# "rule" (the include rule of scripts/format.sh)
experiments='
engine/client.cc|#include "platform/forms/forms.h"|compile
engine/client.cc|#include "../platform/forms/forms.h"|rule
engine/client.cc|#include "engine/../platform/forms/forms.h"|rule
engine/client.cc|#include "server/shares.h"|compile
engine/client.cc|#include <mbedtls/ssl.h>|compile
engine/client.cc|#include <sqlite3.h>|compile
engine/sql/sql_text.cc|#include "engine/local/cursor.h"|compile
engine/convert/convert.cc|#include "engine/local/local_session.h"|compile
engine/remote/remote_session.cc|#include <sqlite3.h>|compile
os/os_common.cc|#include "library/texts.h"|compile
os/os_common.cc|#include "../library/texts.h"|rule
os/os_common.cc|#include "xbase/dbf_format.h"|compile
xbase/dbf_reader.cc|#include "net/stream.h"|compile
net/protocol.cc|#include "xbase/dbf_format.h"|compile
net/protocol.cc|#include "engine/client.h"|compile
platform/components/db_query.cc|#include <sqlite3.h>|compile
platform/components/db_query.cc|#include "net/tls_stream.h"|compile
platform/components/db_query.cc|#include "engine/local/local_session.h"|compile
platform/forms/forms_common.cc|#include "engine/client.h"|compile
container/unit2.cc|#include "library/texts.h"|compile
tools/csv_values.cc|#include "engine/local/local_session.h"|compile
tools/csv_values.cc|#include <sqlite3.h>|compile
server/shares.cc|#include "platform/forms/forms.h"|compile
server/connection.cc|#include <sqlite3.h>|compile
server/connection.cc|#include <mbedtls/ssl.h>|compile
server/connection.cc|#include "library/quilbrexAds.h"|compile
'

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# compile BUILD FILE COPY: compiles COPY in place of FILE with FILE's command; its errors on stdout.
compile() {
  python3 - "$@" <<'EOF'
import json, os, shlex, subprocess, sys
build, file, copy = sys.argv[1:4]
source = os.path.realpath(file)
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    if os.path.realpath(os.path.join(entry["directory"], entry["file"])) == source:
        break
else:
    print(f"no compile command for {file}")
    sys.exit(2)
words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
command, skip = [], False
for w in words:
    if skip:
        skip = False
    elif w in ("-o", "-MF", "-MT", "-MQ"):
        skip = True
    elif w in ("-c", "-MD", "-MMD"):
        pass
    elif os.path.realpath(os.path.join(entry["directory"], w)) == source:
        command.append(copy)
    else:
        command.append(w)
result = subprocess.run(command + ["-fsyntax-only"], cwd=entry["directory"],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
print(result.stdout, end="")
sys.exit(1 if result.returncode else 0)
EOF
}

# experiment DIR FILE LINE HOW: one experiment in a folder of its own; prints its verdict and
# fails when the wall does not hold. HOW "control" compiles FILE as it is.
experiment() {
  local dir=$1 file=$2 line=$3 how=$4 copy header out verdict
  copy="$dir/$(basename "$file")"
  if [ "$how" = control ]; then
    cp "$file" "$copy"
    out=$(compile "$build" "$file" "$copy") && return 0
    echo "walls: $file does not compile as it is, so its experiments prove nothing:"
    echo "$out" | head -n 20
    return 1
  fi
  { echo "$line"; cat "$file"; } >"$copy"
  header=$(sed -E 's/^#include [<"]([^>"]+)[>"].*/\1/' <<<"$line")
  # A header of ours that is not there would be refused for nothing.
  if [[ "$line" == *'"'* && "$how" == compile && ! -f "$header" ]]; then
    verdict="STALE: no such header in the tree"
  elif [ "$how" = rule ]; then
    if scripts/format.sh --check-includes "$copy" >/dev/null 2>&1; then
      verdict="PASSED the include rule: the wall does not hold"
    else
      verdict="refused by the include rule of scripts/format.sh --check"
    fi
  elif out=$(compile "$build" "$file" "$copy"); then
    verdict="BUILT: the wall does not hold"
  elif grep -qF "$header: No such file or directory" <<<"$out"; then
    verdict="refused by the compiler ($header: No such file or directory)"
  elif grep -qF "$header is out of this layer's reach" <<<"$out"; then
    verdict="refused by the compiler ($header is out of this layer's reach)"
  else
    verdict="FAILED for another reason: $(grep -m 1 'error' <<<"$out")"
  fi
  printf 'walls: %-32s + %-44s %s\n' "$file" "$line" "$verdict"
  [[ "$verdict" == refused* ]]
}

# Every experiment, and every file as it is, at once; their verdicts in the order above.
n=0
controls=" "
runs=()
while IFS='|' read -r file line how; do
  [ -n "$file" ] || continue
  if [[ "$controls" != *" $file "* ]]; then
    controls+="$file "
    runs+=("$file||control")
  fi
  runs+=("$file|$line|$how")
done <<<"$experiments"
for run in "${runs[@]}"; do
  IFS='|' read -r file line how <<<"$run"
  mkdir -p "$scratch/$n"
  experiment "$scratch/$n" "$file" "$line" "$how" >"$scratch/$n.out" 2>&1 &
  n=$((n + 1))
done
failed=0
wait_all=$(jobs -p)
for pid in $wait_all; do wait "$pid" || failed=1; done
for ((i = 0; i < n; i++)); do cat "$scratch/$i.out"; done

# The documented arrows against the links of the targets (CMake's graph of the build tree).
graph="$scratch/graph"
mkdir -p "$graph"
(cd "$graph" && cmake --graphviz=links.dot "$top/$build" >/dev/null)
if ! python3 - "$graph/links.dot" docs/DESIGN.md <<'EOF'; then failed=1; fi
import re, sys
dot, design = sys.argv[1:3]
text = open(design).read()
chain = re.search(r"Dependencies point one way: `([^`]+)`", text)
beside = re.search(r"The server stands\s+beside the library:\s+`server -> ([^`]+)`", text)
if not chain or not beside:
    print("walls: docs/DESIGN.md states no chain of layers and no arrows of the server")
    sys.exit(1)
floors = [[l.strip() for l in f.split(",")] for f in chain.group(1).replace("\n", " ").split("->")]
rank = {layer: len(floors) - i for i, floor in enumerate(floors) for layer in floor}
server_uses = {l.strip().split("/")[0] for l in beside.group(1).split(",")}

def layer(target):
    """The layer a target of ours belongs to, or None."""
    name = {"qbx": "tools", "qbxd": "server", "quilbrexAds": "library"}.get(target)
    if name:
        return name
    m = re.fullmatch(r"qbx_([a-z0-9]+)(_.*)?", target)
    if not m:
        return None
    name = {"forms": "platform", "components": "platform", "exports": "library"}.get(m.group(1), m.group(1))
    return name if name in rank or name == "server" else None

wrong, seen = [], 0
for a, b in re.findall(r"// (\S+) -> (\S+)", open(dot).read()):
    la, lb = layer(a), layer(b)
    if not la or not lb or la == lb:
        continue
    seen += 1
    ok = lb in server_uses if la == "server" else (lb != "server" and rank[lb] < rank[la])
    if not ok:
        wrong.append(f"{a} ({la}) -> {b} ({lb})")
for w in wrong:
    print(f"walls: the link {w} is no arrow of docs/DESIGN.md")
print(f"walls: {seen} links between layers, {len(wrong)} against the arrows of docs/DESIGN.md "
      f"({chain.group(1)}; server -> {beside.group(1)})")
sys.exit(1 if wrong else 0)
EOF

if [ "$failed" -ne 0 ]; then
  echo "check_walls.sh: a wall does not hold (see above)" >&2
  exit 1
fi

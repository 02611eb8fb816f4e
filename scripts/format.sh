#!/usr/bin/env bash
# Formats the C and C++ sources with the committed .clang-format (Debian's clang-format).
#   scripts/format.sh                        rewrites the files in place
#   scripts/format.sh --check                changes nothing; lists the files that differ from the
#                                            format or break an include rule, and fails if any do
#   scripts/format.sh --check-includes FILE  the parent-folder rule alone, on the files named
# The include rules: no include names a parent folder ("../x.h", "engine/../os/os.h"), and a layer
# names what it includes from the top of the tree, never by a path from its own folder. Headers are
# named from the include roots of the layers (CMakeLists.txt), which either would step around.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# Lists the includes of the files given that name a parent folder; fails if there are any.
check_includes() {
  local bad=0 hit
  while IFS= read -r hit; do
    echo "format.sh: $hit: an include names a parent folder; name the header from its layer" >&2
    bad=1
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*/)?\.\.(/|[>"])' "$@" || true)
  return "$bad"
}

if [ "${1:-}" = "--check-includes" ]; then
  shift
  check_includes "$@"
  exit
fi
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then
      echo "format.sh: $f differs from the house format (run scripts/format.sh)" >&2
      bad=1
    fi
  done
  check_includes "${files[@]}" || bad=1
  # A layer names what it includes from the top of the tree. A path the compiler finds beside the
  # including file (a room in a subfolder, a "..") would step around the include roots that keep
  # each layer and room to what it links.
  mapfile -t layer_files < <(git ls-files os net xbase engine platform container library server \
    tools | grep -E '\.(c|cc|h)$')
  for f in "${layer_files[@]}"; do
    while read -r included; do
      if [ -e "$(dirname "$f")/$included" ]; then
        echo "format.sh: $f includes \"$included\" by a path from its own folder; name it" \
          "from the top of the tree" >&2
        bad=1
      fi
    done < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$f")
  done
  exit "$bad"
fi
clang-format --style=file -i "${files[@]}"

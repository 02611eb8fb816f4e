#!/usr/bin/env bash
# Formats the C and C++ sources with the committed .clang-format (Debian's clang-format).
#   scripts/format.sh                        rewrites the files in place
#   scripts/format.sh --check                changes nothing; lists the files that differ from the
#                                            format or break the include rule, and fails if any do
#   scripts/format.sh --check-includes FILE  the include rule alone, on the files named
# The include rule: no include names a parent folder ("../x.h", "engine/../os/os.h"). Headers are
# named from the include roots of the layers (CMakeLists.txt), and a ".." would reach past them.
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
  exit "$bad"
fi
clang-format --style=file -i "${files[@]}"

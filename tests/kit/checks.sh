# The kit checks' reporting, sourced by check_kit.sh and check_deb.sh: one line per check, and the
# count of those that failed in $failures.
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }
expect() {  # id, command...: passes when the command succeeds
  local id=$1; shift
  if "$@"; then pass "$id"; else fail "$id"; fi
}

#!/bin/sh
# Starts and stops the Wine server of the end-to-end tests' private prefix (WINEPREFIX, set by ctest).
#   wine_fixture.sh start LOG   a persistent server plus an initialised prefix
#   wine_fixture.sh stop        ends the server and every Wine process of the prefix
# The server outlives this script, so it must hold none of ctest's descriptors: everything it could
# inherit goes to LOG, which is printed when starting fails.
set -u
: "${WINEPREFIX:?WINEPREFIX must name the private prefix}"
wineserver=${QBX_WINESERVER:-wineserver}
wine=${QBX_WINE:-wine}

case "${1:-}" in
  start)
    log=${2:?start needs a log file}
    mkdir -p "$WINEPREFIX"
    # A server left over from an interrupted run would refuse a second persistent one.
    {
      "$wineserver" -k
      "$wineserver" -w
      "$wineserver" -p && "$wine" wineboot -i
    } </dev/null >"$log" 2>&1
    rc=$?
    [ $rc -eq 0 ] || { echo "starting Wine failed ($rc):" >&2; cat "$log" >&2; }
    exit $rc
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1
    "$wineserver" -w </dev/null >/dev/null 2>&1
    exit 0
    ;;
  *)
    echo "usage: wine_fixture.sh start LOG | stop" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Runs the real-server end-to-end test in a Wine prefix of its own, made afresh, so the real
# service and its files never meet the other tests' machine; stops that prefix's wineserver at
# the end. It draws on an Xvfb display of its own, so that under ctest -j it runs beside the
# entries that share scripts/test's prefix and display. On a failure it prints what the server
# itself reported.
#   run-real-server.sh <test program> <prefix folder> [test arguments...]
set -uo pipefail
started=$(date +%s)
exe="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export WINEPREFIX="$(realpath -m "$2")"
# shellcheck source=../../scripts/wine-env.sh
. "$ROOT/scripts/wine-env.sh"
tarnu_remove_prefix "$WINEPREFIX"

# The server that the test installs listens on port 5432. scripts/test gives the run a network
# of its own where the machine allows it; where it could not, something else may hold the port.
tarnu_require_free_server_port "real-server test" "stop that server, or run scripts/test where it can" \
  "make a network namespace of its own (as root, with unshare and ip)" || exit 1

tarnu_cleanup_on_exit
unset DISPLAY
# The test drives the installer's window and reads the screen: without a display it cannot run.
if ! tarnu_start_display; then
  echo "real-server test: stopped before the install, since it has no display (Xvfb's failure above)" >&2
  exit 1
fi
tarnu_start_wine "$TARNU_SERVICE_WINEDEBUG"
# The time that CTest leaves this run, less what the prefix took, is the test program's.
if [ -n "${TARNU_TIME_LIMIT:-}" ]; then
  left=$(( TARNU_TIME_LIMIT - ($(date +%s) - started) ))
  export TARNU_TIME_LIMIT=$(( left > 1 ? left : 1 ))
fi
tested=$(date +%s)
"$ROOT/scripts/wine-exec" "$exe" "${@:3}"
rc=$?
echo "real-server test: exit code $rc after $(( $(date +%s) - tested )) s (prefix made before that)"
if [ "$rc" != 0 ]; then
  echo "real-server test: what the server reported (its console output and its service's event log):"
  report="$(tarnu_server_report)"
  printf '%s\n' "${report:-(nothing)}" | sed 's/^/  /'
  echo "real-server test: listening on port 5432 now:"
  held="$(tarnu_port_holders 5432)"
  printf '%s\n' "${held:-(nothing)}" | sed 's/^/  /'
fi
exit $rc

#!/usr/bin/env bash
# Runs the real-server end-to-end test in a Wine prefix of its own, made afresh, so the real
# service and its files never meet the other tests' machine; stops that prefix's wineserver at
# the end. DISPLAY comes from scripts/test (or a private Xvfb when unset).
#   run-real-server.sh <test program> <prefix folder> [test arguments...]
set -uo pipefail
exe="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export WINEPREFIX="$(realpath -m "$2")"
rm -rf "$WINEPREFIX"
# shellcheck source=../../scripts/wine-env.sh
. "$ROOT/scripts/wine-env.sh"
trap tarnu_cleanup EXIT INT TERM
tarnu_start_display
tarnu_start_wine
started=$(date +%s)
"$ROOT/scripts/wine-exec" "$exe" "${@:3}"
rc=$?
echo "real-server test: exit code $rc after $(( $(date +%s) - started )) s (prefix made before that)"
exit $rc

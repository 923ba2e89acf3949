#!/usr/bin/env bash
# Runs the end-to-end test under Wine (WINEPREFIX and DISPLAY come from scripts/ctest-under-wine,
# or from scripts/run) and turns the page screenshots into PNG files.
set -uo pipefail
exe="$1"
out="$2"
mkdir -p "$out"
# A run that was stopped before its screenshots were turned into PNG files left them behind.
rm -f "$out"/*.bmp
export TARNU_SCREENSHOT_DIR="$(winepath -w "$out" 2>/dev/null)"
"$(dirname "$0")/../../scripts/wine-exec" "$exe" "${@:3}"
rc=$?
# Only what this run took is named: the folder may hold screenshots of an earlier run, or of
# the toolkit sample.
for bmp in "$out"/*.bmp; do
  [ -f "$bmp" ] || continue
  convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp" && echo "screenshot: ${bmp%.bmp}.png"
done
exit $rc

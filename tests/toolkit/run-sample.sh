#!/usr/bin/env bash
# Starts the toolkit sample under Wine on the current DISPLAY, waits until its window is shown,
# takes a screenshot of the screen into <screenshot dir>/toolkit-sample.png and lets the sample
# close itself. Needs WINEPREFIX and DISPLAY (scripts/ctest-under-wine sets both).
set -uo pipefail
exe="$1"
out="$2"
mkdir -p "$out"
ready="$(mktemp -u "${TMPDIR:-/tmp}/toolkit-sample-ready.XXXXXX")"
png="$out/toolkit-sample.png"
rm -f "$png"

wine "$exe" "$(winepath -w "$ready" 2>/dev/null)" 4000 >/dev/null 2>&1 </dev/null &
pid=$!

for _ in $(seq 1 300); do
  [ -e "$ready" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -e "$ready" ]; then
  echo "the sample window did not come up" >&2
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exit 1
fi
rm -f "$ready"
import -window root "$png"
shot=$?

# The sample closes itself a few seconds after it is ready.
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the sample did not close" >&2
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exit 1
fi
wait "$pid"
rc=$?
[ "$shot" -eq 0 ] && [ -s "$png" ] || { echo "no screenshot" >&2; exit 1; }
echo "screenshot: $png"
exit $rc

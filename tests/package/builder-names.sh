#!/usr/bin/env bash
# The package builder refuses, when it packs, every payload file whose name Windows cannot hold
# or that reaches a device there, and two names that differ only in case; the message names the
# file. Names that only look like those pack. Runs on the build machine, like the builder.
#   builder-names.sh <tarnu-package-builder>
set -uo pipefail
builder="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarnu-builder-names.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

# Packs a payload of the given files (paths relative to the payload, each made with one byte).
# Prints the builder's messages; returns its exit code.
pack() {
  local payload="$work/payload"
  rm -rf "$payload" "$work/out.ah"
  mkdir -p "$payload"
  local file
  for file in "$@"; do
    mkdir -p "$payload/$(dirname -- "$file")"
    printf 'x' >"$payload/$file"
  done
  "$builder" --quality 0 "$payload" "$work/out.ah" 2>&1
}

# Each case: the file that must be refused, then any files packed beside it.
refused=(
  "aux.h" "AUX" "con" "Con.txt" "prn.log" "NUL" "nul.txt" "nul.tar.gz" "nul .txt"
  "com1" "COM9.log" "lpt1" "Lpt9.txt" "CONIN\$" "conout\$.txt"
  "postgres/nul/readme.txt" "postgres/com3/x" "share/aux.h"
  "trailing." "trailing " "folder./x.txt" "folder /x.txt"
  "a<b" "a>b" 'a"b' "a|b" "a?b" "a*b" "a:b" 'a\b' $'tab\there' $'bell\a.txt' $'line\nfeed'
)
for name in "${refused[@]}"; do
  output="$(pack "ok.txt" "$name")"
  code=$?
  shown="${name//$'\n'/\\n}"
  if [ "$code" -ne 1 ]; then
    echo "FAIL: \"$shown\" was packed (exit $code): $output"
    failures=$((failures + 1))
  elif [[ "$output" != *"$work/payload/$name"* ]]; then
    echo "FAIL: \"$shown\": the message does not name the file: $output"
    failures=$((failures + 1))
  elif [ -e "$work/out.ah" ] || [ -e "$work/out.ah.part" ]; then
    echo "FAIL: \"$shown\": a package was left behind"
    failures=$((failures + 1))
  fi
done

# Names that differ only in case, in ASCII and beyond it: the message names both files.
case_pairs=(
  "readme.txt|README.txt"
  "Lib/x.dll|lib/X.dll"
  "données/été.txt|DONNÉES/ÉTÉ.txt"
  "Ärger.txt|ärger.txt"
)
for pair in "${case_pairs[@]}"; do
  first="${pair%%|*}"
  second="${pair##*|}"
  output="$(pack "$first" "$second")"
  code=$?
  if [ "$code" -ne 1 ] || [[ "$output" != *"$work/payload/$first"* ]] || [[ "$output" != *"$work/payload/$second"* ]]; then
    echo "FAIL: \"$first\" and \"$second\" (exit $code): $output"
    failures=$((failures + 1))
  fi
done

# Look-alikes that Windows holds as ordinary files, and folders that differ only in case but
# hold different files: all pack.
output="$(pack "console.txt" "com10.txt" "lpt10" "comx" "nul_x.txt" "auxiliary.h" "xnul.txt" "conin.txt" \
  ".hidden" "a b.txt" "x.y.z" "Upper/one.txt" "upper/two.txt" "données/été.txt" "日本語/設定.conf")"
code=$?
if [ "$code" -ne 0 ] || [ ! -s "$work/out.ah" ]; then
  echo "FAIL: ordinary names were refused (exit $code): $output"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"

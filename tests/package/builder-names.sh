#!/usr/bin/env bash
# The package builder refuses, when it packs, every payload file whose name is not UTF-8, that
# Windows cannot hold or that reaches a device there, and two files or folders whose names differ
# only in case; the message names the file. Names that only look like those pack. Runs on the
# build machine, like the builder.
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
  "COM¹" "com².txt" "Com³.log" "LPT¹.txt" "lpt²" "Lpt³ .txt" "postgres/LPT³/x"
  "postgres/nul/readme.txt" "postgres/com3/x" "share/aux.h"
  "trailing." "trailing " "folder./x.txt" "folder /x.txt"
  "a<b" "a>b" 'a"b' "a|b" "a?b" "a*b" "a:b" 'a\b' $'tab\there' $'bell\a.txt' $'line\nfeed'
  # Not UTF-8: a stray continuation byte, a byte that never occurs, a sequence cut short (at the
  # end and before another character), longer forms than needed, surrogates, beyond U+10FFFF.
  $'caf\xE9.dll' $'caf\xE8.dll' $'\x80.txt' $'\xFF' $'cut\xE2\x82' $'cut\xC3.txt' $'cut\xF0\x9F\x98.txt'
  $'\xC0\xAF.txt' $'\xC1\xBF' $'\xE0\x80\xAF' $'\xF0\x80\x80\xAF' $'\xED\xA0\x80.txt' $'\xED\xBF\xBF'
  $'\xF4\x90\x80\x80' $'\xF5\x80\x80\x80' $'bad\xFF/x.txt'
)
for name in "${refused[@]}"; do
  output="$(pack "ok.txt" "$name")"
  code=$?
  shown="$(printf '%q' "$name")"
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

# Files, folders, and a file and a folder whose names differ only in case, in ASCII and beyond
# it: the message names both files (for a folder, the file that brings it).
case_pairs=(
  "readme.txt|README.txt"
  "Lib/x.dll|lib/X.dll"
  "données/été.txt|DONNÉES/ÉTÉ.txt"
  "Ärger.txt|ärger.txt"
  "Upper/one.txt|upper/two.txt"
  "share/Locale/a.mo|share/locale/b.mo"
  "Été/a.txt|été/b.txt"
  "foo|FOO/bar"
  "FOO|foo/bar"
  "lib/x.dll|lib/X.DLL/y"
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

# Look-alikes that Windows holds as ordinary files, UTF-8 up to its limits (U+D7FF and U+E000
# around the surrogates, U+10FFFF), and many files in one folder spelled alike: all pack.
output="$(pack "console.txt" "com10.txt" "lpt10" "comx" "nul_x.txt" "auxiliary.h" "xnul.txt" "conin.txt" \
  "com¹0.txt" "lpt⁴" "com½" ".hidden" "a b.txt" "x.y.z" "données/été.txt" "日本語/設定.conf" \
  $'\xED\x9F\xBF.txt' $'\xEE\x80\x80.txt' $'\xF4\x8F\xBF\xBF.txt' "😀.txt" \
  "Upper/one.txt" "Upper/two.txt" "Upper/deeper/three.txt")"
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

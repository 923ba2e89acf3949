#!/usr/bin/env bash
# The scripts around the tests: scripts/wine-exec, the helpers of scripts/wine-env.sh, the order
# of scripts/test, the refusal of scripts/run, the real-server test's runner, scripts/setup and
# the configure step's checks. Runs on the build machine; wine, wineserver, cmake, ctest,
# unshare, apt-get and the npm registry are played by stand-ins where they appear.
#   script-tests.sh <build folder>
set -uo pipefail
BUILD_DIR="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarnu-script-tests.XXXXXX")"
cleanup() {
  local pid prefix
  for pid in $(cat "$work/leftovers" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  # The real wineservers of the check of their folders, should it have stopped half-way.
  for prefix in "$work"/wp-*; do
    [ -d "$prefix" ] && TMPDIR="$work/wine-tmp" WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT
unset TARNU_TIME_LIMIT
export WINEPREFIX="$work/prefix"
# shellcheck source=../../scripts/wine-env.sh
. "$ROOT/scripts/wine-env.sh"
# Counted in a file, so that a check in a subshell counts too.
fail() {
  echo "FAIL: $*"
  echo failed >>"$work/failed"
}

# Waits up to the seconds given for a command to succeed.
eventually() {
  local seconds="$1" i
  shift
  for i in $(seq 1 $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A build folder that setup only checks: its deps/ is this build's.
set_up_build_folder() {
  mkdir -p "$1"
  ln -s "$BUILD_DIR/deps" "$1/deps"
}

# A folder of stand-in programs: each appends its name, its arguments and the namespaces it runs
# in (see the stand-in unshare below) to the file given, and succeeds.
recording_tools() {
  local dir="$1" calls="$2" tool
  shift 2
  mkdir -p "$dir"
  for tool in "$@"; do
    cat >"$dir/$tool" <<EOF
#!/usr/bin/env bash
echo "$tool \$* [namespaces: \${FAKE_NAMESPACES:-none}]" >>"$calls"
EOF
    chmod +x "$dir/$tool"
  done
}

# A stand-in for wine on PATH: prints a line, then waits until the file "$work/go" exists (at
# most 60 s), leaves a process behind that keeps its output open (as Wine's services do), says
# so, and ends with exit code 3.
mkdir -p "$work/bin"
cat >"$work/bin/wine" <<EOF
#!/usr/bin/env bash
echo "program \$* started"
for i in \$(seq 1 600); do [ -e "$work/go" ] && break; sleep 0.1; done
sleep 120 &
echo \$! >>"$work/leftovers"
echo "program ended"
exit 3
EOF
chmod +x "$work/bin/wine"

# ---- wine-exec passes the output on while the program runs, and returns when it ends ----------
(PATH="$work/bin:$PATH" "$ROOT/scripts/wine-exec" one two >"$work/exec.out" 2>&1; echo $? >"$work/exec.code") &
if ! eventually 20 grep -q "program one two started" "$work/exec.out"; then
  fail "wine-exec showed nothing of a running program's output: '$(cat "$work/exec.out")'"
fi
touch "$work/go"
if ! eventually 20 test -s "$work/exec.code"; then
  fail "wine-exec did not return once the program had ended (a process it left keeps the output open)"
fi
wait
code="$(cat "$work/exec.code")"
if [ "$code" != 3 ] || ! grep -q "program ended" "$work/exec.out"; then
  fail "wine-exec: exit code $code (expected the program's 3), output '$(cat "$work/exec.out")'"
fi
rm -f "$work/go"

# ---- wine-exec stops a program that outlives TARNU_TIME_LIMIT ---------------------------------
started=$(date +%s)
output="$(TARNU_TIME_LIMIT=2 PATH="$work/bin:$PATH" timeout 40 "$ROOT/scripts/wine-exec" slow 2>&1)"
code=$?
took=$(( $(date +%s) - started ))
if [ "$code" -eq 0 ] || [ "$code" -eq 3 ] || [ "$took" -ge 30 ]; then
  fail "wine-exec with a 2 s limit: exit code $code after $took s"
elif [[ "$output" != *"program slow started"* ]] || [[ "$output" != *"slow was still running after 2 s"* ]]; then
  fail "wine-exec with a 2 s limit: the output does not show the program and why it was stopped: '$output'"
fi

# ---- displays started at once are all different, and stopping one leaves the others up -------
# Each starts in a network namespace of its own where the machine allows it, as two test runs
# do. The others' displays are then checked from outside their namespaces, that is through
# their socket files: that is how a run's Wine finds its display once another run's Xvfb has
# come and gone.
cat >"$work/one-display.sh" <<EOF
#!/usr/bin/env bash
ip link set lo up >/dev/null 2>&1
export WINEPREFIX="$work/prefix"
. "$ROOT/scripts/wine-env.sh"
unset DISPLAY
tarnu_start_display || exit 1
echo "\$DISPLAY" >"$work/display.\$1"
for i in \$(seq 1 600); do [ -e "$work/stop.\$1" ] && break; sleep 0.1; done
tarnu_cleanup
touch "$work/stopped.\$1"
EOF
chmod +x "$work/one-display.sh"
if unshare --net -- true 2>/dev/null; then
  own_network=(unshare --net --)
else
  own_network=()
  echo "script-tests: no network namespaces here; the displays share this one"
fi
displays=6
for i in $(seq 1 $displays); do
  "${own_network[@]}" "$work/one-display.sh" "$i" &
done
if eventually 60 eval '[ "$(cat "$work"/display.* 2>/dev/null | wc -l)" -eq $displays ]'; then
  shown="$(cat "$work"/display.* | sort | tr '\n' ' ')"
  [ "$(cat "$work"/display.* | sort -u | wc -l)" -eq $displays ] || fail "$displays displays started at once: $shown"
  touch "$work/stop.1"
  eventually 20 test -e "$work/stopped.1"
  for i in $(seq 2 $displays); do
    xdpyinfo -display "$(cat "$work/display.$i")" >/dev/null 2>&1 ||
      fail "display $(cat "$work/display.$i") no longer answers once $(cat "$work/display.1") was stopped ($shown)"
  done
else
  fail "$displays displays started at once: only $(cat "$work"/display.* 2>/dev/null | tr '\n' ' ') came up"
fi
touch $(seq -f "$work/stop.%g" 1 $displays)
wait

# ---- a prefix left by an earlier run: its wineserver is stopped before it is deleted ----------
cat >"$work/bin/wineserver" <<EOF
#!/usr/bin/env bash
state=gone
[ -f "\$WINEPREFIX/system.reg" ] && state=present
echo "\$WINEPREFIX \$* \$state" >>"$work/wineserver.calls"
EOF
chmod +x "$work/bin/wineserver"
prefix="$work/old prefix"
mkdir -p "$prefix"
touch "$prefix/system.reg"
PATH="$work/bin:$PATH" tarnu_remove_prefix "$prefix"
calls="$(cat "$work/wineserver.calls" 2>/dev/null)"
if [ "$calls" != "$prefix -k present" ]; then
  fail "removing a prefix: wineserver calls '$calls', expected '$prefix -k present'"
fi
if [ -e "$prefix" ]; then
  fail "removing a prefix: $prefix is still there"
fi

# ---- stopping a prefix removes its server's folder, and no other ---------------------------------
# With the real wineserver, whose folders go to TMPDIR: one of this test's own, named with a
# trailing slash, which the scripts take off. The servers stay in the foreground under a time
# limit, since one that no program ever used persists however long -p says, and this test may be
# killed before its clean-up.
if [ -r "/run/user/$(id -u)" ]; then
  echo "Wine keeps its servers' sockets in /run/user/$(id -u)/wine here: the check of the folders in TMPDIR is skipped"
else (
  export TMPDIR="$work/wine-tmp/"
  mkdir -p "$TMPDIR"
  . "$ROOT/scripts/wine-env.sh"
  [ "$TMPDIR" = "$work/wine-tmp" ] || fail "wine-env.sh left TMPDIR as '$TMPDIR'"
  for p in mine other copy outside; do mkdir -p "$work/wp-$p"; done
  for p in mine other; do
    WINEPREFIX="$work/wp-$p" timeout 120 wineserver -f -p >/dev/null 2>&1 &
  done
  serving() {
    local folder
    folder="$TMPDIR/$(cat "$work/wp-$1/wineserver" 2>/dev/null)"
    [ -S "$(echo "$folder"/server-*/socket)" ] && echo "$folder"
  }
  if ! eventually 30 serving mine >/dev/null || ! eventually 30 serving other >/dev/null; then
    fail "a wineserver keeps its socket somewhere else than the folder its prefix names: $(find "$TMPDIR")"
    exit
  fi
  mine="$(serving mine)"
  other="$(serving other)"
  # A copied prefix names the other's folder; a name that leads out of TMPDIR names an empty
  # folder of this test's.
  cp -p "$work/wp-other/wineserver" "$work/wp-copy/wineserver"
  mkdir "$work/victim"
  printf '../victim' >"$work/wp-outside/wineserver"
  chmod 400 "$work/wp-outside/wineserver"

  WINEPREFIX="$work/wp-mine" TARNU_WINESERVER_STARTED=1 tarnu_cleanup
  [ -e "$mine" ] && fail "the clean-up left the stopped prefix's server folder: $(find "$mine")"
  [ -e "$work/wp-mine/wineserver" ] && fail "the clean-up left the name of the removed server folder in the prefix"
  [ -d "$work/wp-mine" ] || fail "the clean-up removed the prefix that it only had to stop"
  tarnu_remove_prefix "$work/wp-copy"
  [ -S "$(echo "$other"/server-*/socket)" ] ||
    fail "removing a prefix whose name file is a copy took the running server's folder of another prefix"
  tarnu_remove_prefix "$work/wp-outside"
  [ -d "$work/victim" ] || fail "removing a prefix whose name file leads out of TMPDIR removed $work/victim"
  tarnu_remove_prefix "$work/wp-other"
  [ -e "$other" ] && fail "removing a prefix left its server folder: $(find "$other")"
  left="$(find "$TMPDIR" -mindepth 1)"
  [ -z "$left" ] || fail "stopping and removing the prefixes left in TMPDIR: $left"
) fi

# ---- an interrupt or a stop request ends a script after its clean-up ------------------------------
# Else the script goes on, and its next Wine command boots the prefix that was just stopped.
cat >"$work/stopped.sh" <<EOF
#!/usr/bin/env bash
export WINEPREFIX="$work/stopped-prefix"
. "$ROOT/scripts/wine-env.sh"
tarnu_cleanup() { echo "cleaned up" >>"$work/stopped.out"; }
tarnu_cleanup_on_exit
touch "$work/stopped.ready"
sleep 1
echo "went on" >>"$work/stopped.out"
EOF
# With job control, so that the script, started in the background, still takes an interrupt.
set -m
for stop in INT:130 TERM:143; do
  rm -f "$work/stopped.out" "$work/stopped.ready"
  bash "$work/stopped.sh" &
  pid=$!
  eventually 20 test -e "$work/stopped.ready"
  kill -"${stop%:*}" "$pid"
  wait "$pid"
  code=$?
  if [ "$code" != "${stop#*:}" ] || [ "$(cat "$work/stopped.out" 2>/dev/null)" != "cleaned up" ]; then
    fail "a script sent SIG${stop%:*}: exit code $code, then: $(cat "$work/stopped.out" 2>/dev/null | tr '\n' ' ')"
  fi
done
set +m

# ---- port 5432 in use: the check fails and says what listens there -----------------------------
# And scripts/run, headless with the real server, refuses after setup, before the build and
# before it touches the prefix that holds the server of an earlier run.
check_run_refuses() {
  local scratch="$work/run-build" output code
  set_up_build_folder "$scratch"
  mkdir -p "$scratch/wineprefix-run/drive_c"
  echo "the server of an earlier run" >"$scratch/wineprefix-run/drive_c/mark"
  output="$(env -u DISPLAY -u TARNU_PAYLOAD TARNU_BUILD_DIR="$scratch" timeout 120 "$ROOT/scripts/run" 2>&1)"
  code=$?
  if [ "$code" -eq 0 ] || [ "$code" -eq 124 ]; then
    fail "scripts/run with port 5432 taken: exit code $code: $output"
  elif [[ "$output" != *"run: port 5432 is already in use"* ]] ||
       [[ "$output" != *"WINEPREFIX=\"$scratch/wineprefix-run\" wineserver -k"* ]]; then
    fail "scripts/run with port 5432 taken does not say what holds it and how to stop an earlier run's server: $output"
  fi
  [ -f "$scratch/wineprefix-run/drive_c/mark" ] || fail "scripts/run, refusing for port 5432, removed its prefix: $output"
  [ -e "$scratch/CMakeCache.txt" ] && fail "scripts/run, refusing for port 5432, configured the build first"
  rm -rf "$scratch"
}
if [ -z "$(tarnu_port_holders 5432)" ]; then
  tarnu_require_free_server_port tester "do something" || fail "the free-port check failed while nothing listens on 5432"
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 5432, Listen => 1, ReuseAddr => 1)
      or die "cannot listen on 5432: $!\n";
    open(my $ready, ">", $ARGV[0]); close($ready);
    sleep 60;' "$work/listening" &
  listener=$!
  if eventually 10 test -e "$work/listening"; then
    output="$(tarnu_require_free_server_port tester "stop that server" 2>&1)"
    code=$?
    if [ "$code" -eq 0 ]; then
      fail "the free-port check passed while a listener held 5432"
    elif [[ "$output" != *"tester: port 5432 is already in use"* ]] || [[ "$output" != *"127.0.0.1:5432"* ]] ||
         [[ "$output" != *"perl"*"pid=$listener"* ]] || [[ "$output" != *"tester: stop that server"* ]]; then
      fail "the free-port check does not name the port and what holds it: '$output'"
    fi
    check_run_refuses
  else
    fail "the test's own listener could not hold 5432"
  fi
  kill "$listener"
  wait "$listener" 2>/dev/null
else
  echo "port 5432 is in use here already, so the check of a held port looks at that: $(tarnu_port_holders 5432)"
  output="$(tarnu_require_free_server_port tester "stop that server" 2>&1)" &&
    fail "the free-port check passed while 5432 is in use"
  [[ "$output" == *"tester: port 5432 is already in use"* ]] || fail "the free-port check says '$output'"
  check_run_refuses
fi

# ---- scripts/test: setup, the build, the namespace and ctest each once, and nothing mounted -----
# Whatever the user may have set, and whoever runs it: root, where a network namespace needs
# nothing more; a user who is not root, where it needs a user namespace around it; and a machine
# that allows neither, where the tests run in the machine's network. The stand-in unshare
# refuses as the kernel does and passes the namespaces it made on to what it starts.
tools="$work/test-run-bin"
recording_tools "$tools" "$work/test-run.calls" cmake ctest ip mount wine wineboot wineserver
cat >"$tools/unshare" <<EOF
#!/usr/bin/env bash
made=()
while [ "\$1" != -- ]; do made+=("\$1"); shift; done
shift
if [ -n "\${FAKE_NO_NAMESPACES:-}" ] ||
   { [ -n "\${FAKE_NOT_ROOT:-}" ] && [[ " \${made[*]} \${FAKE_NAMESPACES:-}" != *" --user "* ]]; }; then
  echo "unshare: unshare failed: Operation not permitted" >&2
  exit 1
fi
export FAKE_NAMESPACES="\${FAKE_NAMESPACES:+\$FAKE_NAMESPACES | }\${made[*]} "
exec "\$@"
EOF
chmod +x "$tools/unshare"
runs=(
  "as root||--net "
  "as a user who is not root|FAKE_NOT_ROOT=1|--user --map-root-user --net "
  "as a user who is not root, with TARNU_TEST_IN_OWN_NETWORK=1|FAKE_NOT_ROOT=1 TARNU_TEST_IN_OWN_NETWORK=1|--user --map-root-user --net "
  "as a user who is not root, with TARNU_TEST_IN_OWN_NETWORK=user|FAKE_NOT_ROOT=1 TARNU_TEST_IN_OWN_NETWORK=user|--user --map-root-user --net "
  "where no namespace can be made|FAKE_NO_NAMESPACES=1|none"
)
for entry in "${runs[@]}"; do
  IFS='|' read -r label settings namespaces <<<"$entry"
  scratch="$work/test-run-build"
  set_up_build_folder "$scratch"
  : >"$work/test-run.calls"
  # shellcheck disable=SC2086
  output="$(env $settings DISPLAY=:0 TARNU_BUILD_DIR="$scratch" PATH="$tools:$PATH" timeout 120 \
            "$ROOT/scripts/test" -R some_entry 2>&1)"
  code=$?
  calls="$(cat "$work/test-run.calls")"
  [ "$code" -eq 0 ] || fail "scripts/test $label: exit code $code: $output"
  [ "$(grep -c '^setup: ready' <<<"$output")" -eq 1 ] || fail "scripts/test $label: setup did not run once: $output"
  [ "$(grep -c '^cmake ' <<<"$calls")" -eq 2 ] || fail "scripts/test $label: not one configure and one build: $calls"
  ctest_calls="$(grep '^ctest ' <<<"$calls")"
  [ "$ctest_calls" = "ctest --output-on-failure -R some_entry [namespaces: $namespaces]" ] ||
    fail "scripts/test $label: ctest was to run once in namespaces '$namespaces', but: $ctest_calls"
  grep -q '^mount ' <<<"$calls" && fail "scripts/test $label: mounted something: $(grep '^mount ' <<<"$calls")"
  if [ "$namespaces" = none ]; then
    [[ "$output" == *"test: cannot make a network namespace here"* ]] ||
      fail "scripts/test $label: does not say that the tests use this machine's network: $output"
  fi
  rm -rf "$scratch"
done

# ---- the real-server test's runner stops when it has no display -------------------------------
# Xvfb fails at every number; the test program must then not run.
tools="$work/no-display-bin"
recording_tools "$tools" "$work/no-display.calls" wine wineboot wineserver
printf '#!/bin/sh\necho "Xvfb: cannot start" >&2\nexit 1\n' >"$tools/Xvfb"
chmod +x "$tools/Xvfb"
output="$(PATH="$tools:$PATH" timeout 120 bash "$ROOT/tests/e2e-real/run-real-server.sh" \
          "$work/real_server_tests.exe" "$work/real-prefix" 2>&1)"
code=$?
if [ "$code" -eq 0 ] || [[ "$output" != *"real-server test: stopped before the install, since it has no display"* ]]; then
  fail "the real-server runner without a display: exit code $code: $output"
fi
grep -q "real_server_tests.exe" "$work/no-display.calls" 2>/dev/null &&
  fail "the real-server runner started the test program without a display: $(cat "$work/no-display.calls")"

# ---- the end-to-end runner names the screenshots that its run took, and no others --------------
# The test program, played by a stand-in wine, takes one page; the folder holds another page of
# an earlier run.
tools="$work/e2e-bin"
shots="$work/shots"
mkdir -p "$tools" "$shots"
printf '#!/bin/sh\necho "Z:\\shots"\n' >"$tools/winepath"
printf '#!/bin/sh\nconvert -size 2x2 xc:red "%s/page1-configuration.bmp"\n' "$shots" >"$tools/wine"
chmod +x "$tools/winepath" "$tools/wine"
convert -size 2x2 xc:blue "$shots/page3-complete.png"
output="$(PATH="$tools:$PATH" timeout 60 bash "$ROOT/tests/e2e/run-e2e.sh" "$work/e2e_walkthrough.exe" "$shots" 2>&1)"
if [[ "$output" != *"screenshot: $shots/page1-configuration.png"* ]] || [ ! -f "$shots/page1-configuration.png" ] ||
   [[ "$output" == *"page3-complete"* ]]; then
  fail "the end-to-end runner does not name just the screenshot of its run: $output"
fi

# ---- the server's report, read from a prefix's boot log ------------------------------------------
TARNU_BOOT_LOG="$work/wine-boot.log"
cat >"$TARNU_BOOT_LOG" <<'EOF'
00d4:trace:eventlog:ServiceMain starting Event Log Service
0204:trace:console:alloc_console Started conhost pid=00000208 tid=0000020c
01fc:trace:eventlog:ReportEventW L"Waiting for server startup...\n"
021c:trace:console:SetConsoleCtrlHandler (00000001402B3850,1)
021c:trace:console:WriteConsoleW (0000000000000000,L"2026-12-14 22:10:02.786 GMT [536] LOG:  could not bind IPv4 address \"0.0.0.0\": winsock error 10048\n2026-12-14 22:10:02.786 GMT [536] HINT:  Is another postmaster already running on port 5432?\n",160,000000000041EB48,0000000000000000)
021c:trace:console:WriteConsoleW (0000000000000000,L"FATAL:  Stra\00dfe C:\\Daten\tvoll\r\n",30,000000000041F4B8,0000000000000000)
0220:warn:eventlog:ReportEventW L"a warning"
01fc:err:eventlog:ReportEventW L"Timed out waiting for server startup\n"
EOF
expected='event log: Waiting for server startup...
console: 2026-12-14 22:10:02.786 GMT [536] LOG:  could not bind IPv4 address "0.0.0.0": winsock error 10048
console: 2026-12-14 22:10:02.786 GMT [536] HINT:  Is another postmaster already running on port 5432?
console: FATAL:  Straße C:\Daten	voll
event log, warning: a warning
event log, error: Timed out waiting for server startup'
report="$(tarnu_server_report)"
[ "$report" = "$expected" ] || fail "the server's report reads:"$'\n'"$report"

# ---- the configure step takes only a whole copy of PostgreSQL for Windows ---------------------
# A folder of the expected number of files, the key files among them.
whole="$work/postgres"
mkdir -p "$whole/bin" "$whole/share" "$whole/lib"
count="$(sed -n 's/^files=//p' "$ROOT/scripts/postgres-windows.txt")"
for file in $(sed -n 's/^key_files=//p' "$ROOT/scripts/postgres-windows.txt"); do
  printf 'x' >"$whole/$file"
done
made=$(find "$whole" -type f | wc -l)
for i in $(seq 1 $((count - made))); do printf 'x' >"$whole/lib/file$i"; done
cat >"$work/check.cmake" <<EOF
include("$ROOT/cmake/PostgresWindows.cmake")
tarnu_check_postgres_dir("\${DIR}")
EOF
check() { cmake -DDIR="$1" -P "$work/check.cmake" 2>&1; }
output="$(check "$whole")" || fail "the configure check refused a whole folder: $output"
rm "$whole/lib/file1"
output="$(check "$whole")" && fail "the configure check took a folder one file short"
flat="$(printf '%s' "$output" | tr -s ' \n' '  ')"
[[ "$flat" == *"holds $((count - 1)) files, not the $count of a whole copy"* && "$flat" == *"scripts/setup fetches it"* ]] ||
  fail "the configure check of a folder one file short says: $output"
printf 'x' >"$whole/lib/file1"
rm "$whole/bin/pg_ctl.exe"
output="$(check "$whole")" && fail "the configure check took a folder without bin/pg_ctl.exe"
flat="$(printf '%s' "$output" | tr -s ' \n' '  ')"
[[ "$flat" == *"but bin/pg_ctl.exe is not there"* ]] || fail "the configure check of a folder without pg_ctl says: $output"

# ---- every build setting that the README offers configures, with tests on and off ------------
# Each into a scratch folder whose deps/ is this build's (as setup fills <build folder>/deps), and
# each embeds the package it names in build/bin/TarnuDBInstaller.exe: the resource script of that
# installer names the package file.
payload_dir="$work/payload"
mkdir -p "$payload_dir/postgres/bin"
printf 'x' >"$payload_dir/postgres/bin/pg_ctl.exe"
package_file="$work/ready-made.package.ah"
printf 'x' >"$package_file"
settings=(
  "-DTARNU_PAYLOAD=real-server|package/real-server-q11.package.ah"
  "-DTARNU_PAYLOAD=stand-in|package/stand-in-q11.package.ah"
  "-DTARNU_PAYLOAD_DIR=$payload_dir|package/TarnuDB.package.ah"
  "-DTARNU_PACKAGE_FILE=$package_file|$package_file"
)
configured=0
for entry in "${settings[@]}"; do
  setting="${entry%%|*}"
  package="${entry#*|}"
  for testing in ON OFF; do
    scratch="$work/configure-$configured"
    configured=$((configured + 1))
    set_up_build_folder "$scratch"
    if ! output="$(cmake -S "$ROOT" -B "$scratch" "$setting" -DBUILD_TESTING=$testing 2>&1)"; then
      fail "the configure with $setting -DBUILD_TESTING=$testing stopped:"$'\n'"$output"
      continue
    fi
    want="$package"
    [[ "$want" == /* ]] || want="$scratch/$want"
    rc="$scratch/src/TarnuDBInstaller/TarnuDBInstaller.rc"
    grep -qF "RCDATA \"$want\"" "$rc" 2>/dev/null ||
      fail "with $setting -DBUILD_TESTING=$testing the installer does not embed $want: $(grep RCDATA "$rc" 2>&1)"
    rm -rf "$scratch"
  done
done

# A product version that a version resource cannot hold as it is written stops the configure,
# saying what is wrong; the largest numbers it holds configure.
for version in 17.13.0 17.70000.0.1 17.65536.0.1 17.012.0.1 99999999999999999999.0.0.1 17.12.0.1.2; do
  scratch="$work/configure-version"
  set_up_build_folder "$scratch"
  output="$(cmake -S "$ROOT" -B "$scratch" -DTARNU_PRODUCT_VERSION=$version 2>&1)" &&
    fail "the configure took the product version $version"
  flat="$(printf '%s' "$output" | tr -s ' \n' '  ')"
  [[ "$flat" == *"TARNU_PRODUCT_VERSION is '$version', but it needs four numbers separated by dots, each from 0 to 65535"* ]] ||
    fail "the configure with the product version $version says: $output"
  rm -rf "$scratch"
done
scratch="$work/configure-version"
set_up_build_folder "$scratch"
output="$(cmake -S "$ROOT" -B "$scratch" -DTARNU_PRODUCT_VERSION=65535.0.65535.10 -DBUILD_TESTING=OFF 2>&1)" ||
  fail "the configure refused the product version 65535.0.65535.10: $output"
grep -q "FILEVERSION 65535,0,65535,10" "$scratch/src/TarnuDBInstaller/TarnuDBInstaller.rc" 2>/dev/null ||
  fail "with the product version 65535.0.65535.10 the installer's resource script reads: $(grep VERSION "$scratch/src/TarnuDBInstaller/TarnuDBInstaller.rc" 2>&1)"
rm -rf "$scratch"

# A build folder that setup has not filled, and one without the server, stop the configure
# saying what is wrong and both ways out: setup for that folder, or both folders of another.
deps_way="-DTARNU_DEPS_PREFIX=<a set-up build folder>/deps/mingw"
server_way="-DTARNU_POSTGRES_DIR=<a set-up build folder>/deps/postgres-15.18/native"
scratch="$work/configure-empty"
output="$(cmake -S "$ROOT" -B "$scratch" 2>&1)" && fail "the configure took a build folder without deps"
flat="$(printf '%s' "$output" | tr -s ' \n' '  ')"
[[ "$flat" == *"libbrotlidec.a is not in TARNU_DEPS_PREFIX ($scratch/deps/mingw/lib)"* &&
   "$flat" == *"TARNU_BUILD_DIR=$scratch scripts/setup"* && "$flat" == *"$deps_way"* &&
   "$flat" == *"$server_way"* ]] ||
  fail "the configure of a build folder without deps says: $output"
scratch="$work/configure-no-server"
output="$(cmake -S "$ROOT" -B "$scratch" -DTARNU_DEPS_PREFIX="$BUILD_DIR/deps/mingw" 2>&1)" &&
  fail "the configure took a build folder without the server"
flat="$(printf '%s' "$output" | tr -s ' \n' '  ')"
[[ "$flat" == *"TARNU_POSTGRES_DIR ($scratch/deps/postgres-15.18/native)"* &&
   "$flat" == *"TARNU_BUILD_DIR=$scratch scripts/setup"* && "$flat" == *"$deps_way"* &&
   "$flat" == *"$server_way"* ]] ||
  fail "the configure of a build folder with deps from elsewhere but no server says: $output"

# ---- the deb-src entries that setup wrote are readable by all -----------------------------------
# apt-get source runs as the user who runs setup, and every user's apt reads them.
for sources in /etc/apt/sources.list.d/tarnu-deb-src.sources /etc/apt/sources.list.d/tarnu-deb-src.list; do
  [ -f "$sources" ] || continue
  mode="$(stat -c %a "$sources")"
  [ $(( 0$mode & 4 )) -ne 0 ] || fail "$sources, which setup wrote, is readable by its owner only (mode $mode)"
done

# ---- setup stops, saying so, when it cannot make those entries readable ------------------------
# stat reports them readable by their owner only, and chmod (through sudo, where setup needs it)
# fails; apt-get records whether setup went on.
sources=/etc/apt/sources.list.d/tarnu-deb-src.sources
if [ -f "$sources" ]; then
  tools="$work/chmod-fails-bin"
  recording_tools "$tools" "$work/chmod-fails.calls" apt-get
  printf '#!/bin/sh\necho 600\n' >"$tools/stat"
  printf '#!/bin/sh\necho "chmod: changing permissions of %s: Operation not permitted" >&2\nexit 1\n' "'$sources'" >"$tools/chmod"
  printf '#!/bin/sh\nexec "$@"\n' >"$tools/sudo"
  chmod +x "$tools/stat" "$tools/chmod" "$tools/sudo"
  scratch="$work/chmod-fails-build"
  set_up_build_folder "$scratch"
  output="$(PATH="$tools:$PATH" TARNU_BUILD_DIR="$scratch" timeout 120 "$ROOT/scripts/setup" 2>&1)"
  code=$?
  if [ "$code" -eq 0 ] || [[ "$output" != *"setup: could not make $sources readable by all"* ]]; then
    fail "setup whose chmod of $sources fails: exit code $code: $output"
  fi
  [ -s "$work/chmod-fails.calls" ] && fail "setup went on after its chmod failed: $(cat "$work/chmod-fails.calls")"
  rm -rf "$scratch"
else
  echo "no $sources here: the check of a failing chmod in setup is skipped"
fi

# ---- setup shows what apt said when it cannot fetch brotli's source ----------------------------
# A build folder without brotli, and an apt-get that answers as apt does without deb-src entries.
scratch="$work/no-brotli"
mkdir -p "$scratch" "$work/apt-bin"
cat >"$work/apt-get" <<'EOF2'
#!/usr/bin/env bash
echo "W: Unable to read /etc/apt/sources.list.d/example.sources - open (13: Permission denied)" >&2
echo "E: You must put some 'deb-src' URIs in your sources.list" >&2
exit 100
EOF2
chmod +x "$work/apt-get"
ln -s "$work/apt-get" "$work/apt-bin/apt-get"
output="$(PATH="$work/apt-bin:$PATH" TARNU_BUILD_DIR="$scratch" timeout 120 "$ROOT/scripts/setup" 2>&1)"
code=$?
if [ "$code" -eq 0 ]; then
  fail "setup went on without brotli's source: $output"
elif [[ "$output" != *"apt-get source brotli/bookworm failed. apt said:"* ]] ||
     [[ "$output" != *"  W: Unable to read /etc/apt/sources.list.d/example.sources"* ]] ||
     [[ "$output" != *"  E: You must put some 'deb-src' URIs in your sources.list"* ]]; then
  fail "setup without brotli's source does not show what apt said: $output"
fi

# ---- setup says why npm could not fetch the server, and leaves no fetch folder ----------------
if command -v npm >/dev/null 2>&1; then
  # A build folder whose libraries are in place, so that setup goes straight to the fetch.
  scratch="$work/build"
  mkdir -p "$scratch/deps/mingw/lib"
  for lib in libbrotlidec.a libbrotlicommon.a libgtest.a libgmock.a; do
    ln -s "$BUILD_DIR/deps/mingw/lib/$lib" "$scratch/deps/mingw/lib/$lib"
  done
  # npm asks the closed port itself, whatever proxy the caller's environment or npm
  # configuration names: a proxy would answer in its own words, or, from this test's network of
  # its own, not at all.
  own_npm=()
  for name in $(compgen -e); do
    case "${name,,}" in
      npm_config_* | *_proxy) own_npm+=(-u "$name") ;;
    esac
  done
  : >"$work/user-npmrc"
  : >"$work/global-npmrc"
  own_npm+=(npm_config_userconfig="$work/user-npmrc" npm_config_globalconfig="$work/global-npmrc")
  output="$(env "${own_npm[@]}" TARNU_BUILD_DIR="$scratch" npm_config_registry=http://127.0.0.1:9/ \
            npm_config_fetch_retries=0 timeout 120 "$ROOT/scripts/setup" 2>&1)"
  code=$?
  if [ "$code" -ne 1 ]; then
    fail "setup with an unreachable registry: exit code $code: $output"
  elif [[ "$output" != *"npm could not fetch"* ]] || [[ "$output" != *"ECONNREFUSED"* ]] ||
       [[ "$output" != *"npm uses http://127.0.0.1:9/"* ]] || [[ "$output" != *"pinned"* ]]; then
    fail "setup with an unreachable registry does not show npm's message and what to check: $output"
  fi
  left="$(find "$scratch/deps" -maxdepth 1 -name 'postgres-fetch.*')"
  [ -z "$left" ] || fail "setup left its fetch folder behind: $left"
else
  echo "no npm on this machine: the check of setup's fetch message is skipped"
fi

failures="$(cat "$work/failed" 2>/dev/null | wc -l)"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"

# Sourced by scripts/ctest-under-wine, scripts/run and the real-server test's runner: a Wine
# prefix of our own, an X display, and a cleanup that stops both on every way out.
# Needs: WINEPREFIX set by the caller.
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko prompt; a crashing program exits instead of waiting in the debugger.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
export WINEARCH=win64
# Wine names the folder of a prefix's server by cutting TMPDIR and one slash off its path: a TMPDIR
# that ends in a slash gives a name that leads elsewhere, and an empty one a folder in /.
if [ -n "${TMPDIR:-}" ]; then
  while [[ "$TMPDIR" == */ && "$TMPDIR" != / ]]; do TMPDIR="${TMPDIR%/}"; done
  export TMPDIR
else
  unset TMPDIR
fi
TARNU_XVFB_PID=""
TARNU_WINESERVER_STARTED=""
# The standard error of the prefix's service manager and of every service it starts (see
# tarnu_start_wine): Wine's debug output of those processes.
TARNU_BOOT_LOG="$WINEPREFIX/wine-boot.log"
# Debug channels for the services of a prefix that runs the real server: Wine prints event log
# entries on the eventlog channel, and a service's console output on the console channel
# (WriteConsoleW). PostgreSQL started by pg_ctl runservice writes its messages to a console
# that nobody reads, and pg_ctl reports to the event log, so this is how the server's own words
# reach the boot log.
TARNU_SERVICE_WINEDEBUG="-all,+eventlog,trace+console"

tarnu_cleanup() {
  if [ -n "$TARNU_WINESERVER_STARTED" ]; then
    tarnu_stop_wine "$WINEPREFIX"
    TARNU_WINESERVER_STARTED=""
  fi
  if [ -n "$TARNU_XVFB_PID" ]; then
    kill "$TARNU_XVFB_PID" >/dev/null 2>&1 || true
    wait "$TARNU_XVFB_PID" 2>/dev/null || true
    TARNU_XVFB_PID=""
  fi
}

# Runs tarnu_cleanup on every way out. An interrupt or a stop request ends the script, through
# the clean-up: a script that went on after it would boot the prefix again with its next Wine
# command.
tarnu_cleanup_on_exit() {
  trap tarnu_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Stops the prefix's wineserver, and with it every program and service of the prefix, then
# removes the folder that this server kept its socket in. Debian's Wine (the server, and a
# client such as wineserver -k alike) makes that folder for a prefix without a name file, with
# mkdtemp, as $TMPDIR/wine-XXXXXX (/tmp/wine-XXXXXX without TMPDIR), writes its name into the
# prefix's file "wineserver", uses it again while that file names it, and leaves it behind when
# the server ends; the server's own part of it is server-<device>-<inode> of the prefix folder.
# Only that part is removed, and the wine-XXXXXX folder when nothing else is left in it. Once
# that part is gone the name file goes too, so a later server of a kept prefix makes a fresh
# folder rather than take up a name that anyone could have made in /tmp meanwhile. (Where Wine
# can read /run/user/<its uid>, it uses /run/user/<uid>/wine instead, writes no name file, and
# the system empties that folder.)
tarnu_stop_wine() {
  local prefix="$1" name root ids server
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  [ -f "$prefix/wineserver" ] || return 0
  name="$(cat "$prefix/wineserver" 2>/dev/null)"
  # Wine writes a bare mkdtemp name; anything else is not a folder of ours to remove.
  [[ "$name" =~ ^wine-[A-Za-z0-9]{6}$ ]] || return 0
  root="${TMPDIR-/tmp}"
  ids="$(stat -L -c '%D %i' "$prefix")" || return 0
  server="$root/$name/server-${ids% *}-$(printf '%x' "${ids#* }")"
  # A socket there means that a server of this prefix still runs.
  [ -e "$server/socket" ] && return 0
  rm -f "$server/lock"
  if rmdir "$server" 2>/dev/null || [ ! -e "$server" ]; then
    rm -f "$prefix/wineserver"
    rmdir "$root/$name" >/dev/null 2>&1 || true
  fi
}

# Deletes a prefix left by an earlier run. A run that was killed leaves that prefix's wineserver
# running, and with it the services it started (a real server listening on 5432 among them), so
# that wineserver is stopped first.
tarnu_remove_prefix() {
  local prefix="$1"
  [ -d "$prefix" ] || return 0
  tarnu_stop_wine "$prefix"
  rm -rf "$prefix"
}

# Starts Xvfb when DISPLAY is unset, on the first display number free on this machine. Xvfb's
# lock file (/tmp/.X<n>-lock) decides who has a number: Xvfb takes it atomically, and it is seen
# by every run, also by one in a network namespace of its own. A run in its own namespace sees
# none of the others' abstract X sockets, so -displayfd (which takes no lock) would hand every
# such run the same number, and the first to stop would remove the socket file that the
# others' Wine still needs. A number whose lock is taken makes Xvfb exit; then the next is
# tried.
tarnu_start_display() {
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  local n i lock
  for n in $(seq 90 389); do
    lock="/tmp/.X$n-lock"
    [ -e "$lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    TARNU_XVFB_PID=$!
    for i in $(seq 1 300); do
      kill -0 "$TARNU_XVFB_PID" 2>/dev/null || break
      # Answers only count once the lock names this Xvfb: until then they may come from the
      # run that holds the number.
      if [ "$(tr -d ' \n' 2>/dev/null <"$lock")" = "$TARNU_XVFB_PID" ] &&
         xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.1
    done
    kill "$TARNU_XVFB_PID" >/dev/null 2>&1 || true
    wait "$TARNU_XVFB_PID" 2>/dev/null || true
    TARNU_XVFB_PID=""
  done
  echo "Xvfb did not start: no display from :90 to :389 could be taken" >&2
  return 1
}

# Creates the prefix when missing (wineboot --init), keeps one wineserver for the run, and boots
# it. The first program of a session boots it, and the service manager and the services it
# starts then write their standard error into that program's for as long as they run. So the
# boot is a program of its own, writing to the boot log: no test's output is held open by the
# services, and what they reported stays readable. The argument, if given, is the services'
# WINEDEBUG (they keep it for the session).
tarnu_start_wine() {
  mkdir -p "$WINEPREFIX"
  # From here on the clean-up stops the prefix's Wine: wineboot, too, starts a server.
  TARNU_WINESERVER_STARTED=1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -p >/dev/null 2>&1
  WINEDEBUG="${1:-$WINEDEBUG}" wine cmd.exe /c exit >>"$TARNU_BOOT_LOG" 2>&1 </dev/null
}

# What listens on the TCP port in this network, one line each (nothing when it is free).
tarnu_port_holders() {
  ss -Hltnp "sport = :$1" 2>/dev/null
}

# Fails, saying what listens there, when something listens on port 5432 in this network: the
# real server that the installer sets up listens there, and could not.
#   tarnu_require_free_server_port <who is asking> <what to do about it...>
tarnu_require_free_server_port() {
  local held
  held="$(tarnu_port_holders 5432)"
  [ -z "$held" ] && return 0
  echo "$1: port 5432 is already in use in this network, so the real server that the installer" \
       "sets up could not listen on it. What listens there:" >&2
  printf '%s\n' "$held" | sed 's/^/  /' >&2
  echo "$1: ${*:2}" >&2
  return 1
}

# What the server reported, from the boot log of a prefix whose services ran with
# TARNU_SERVICE_WINEDEBUG: its console output and its service's event log entries, in order.
tarnu_server_report() {
  [ -f "$TARNU_BOOT_LOG" ] || return 0
  perl -CO -ne '
    my ($kind, $text);
    if (/:(err|warn|trace):eventlog:ReportEventW L"(.*)"\s*$/) {
      ($kind, $text) = ({err => "event log, error", warn => "event log, warning",
                         trace => "event log"}->{$1}, $2);
    } elsif (/:trace:console:WriteConsoleW \([0-9A-Fa-f]+,L"(.*)",\d+,[0-9A-Fa-f]+,[0-9A-Fa-f]+\)\s*$/) {
      ($kind, $text) = ("console", $1);
    } else {
      next;
    }
    # Wine writes \n, \r, \t, \", \\ and \hhhh for any other character outside ASCII.
    $text =~ s/\\([0-9a-f]{4}|.)/length($1) == 4 ? chr(hex $1)
                                : {n => "\n", r => "", t => "\t"}->{$1} \/\/ $1/ge;
    print "$kind: $_\n" for grep { length } split /\n/, $text;
  ' "$TARNU_BOOT_LOG"
}

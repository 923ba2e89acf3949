# Sourced by scripts/test and scripts/run: a Wine prefix of our own, an X display, and a
# cleanup that stops both on every way out.
# Needs: WINEPREFIX set by the caller.
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko prompt; a crashing program exits instead of waiting in the debugger.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
export WINEARCH=win64
TARNU_XVFB_PID=""
TARNU_WINESERVER_STARTED=""

tarnu_cleanup() {
  if [ -n "$TARNU_WINESERVER_STARTED" ]; then
    wineserver -k >/dev/null 2>&1 || true
    TARNU_WINESERVER_STARTED=""
  fi
  if [ -n "$TARNU_XVFB_PID" ]; then
    kill "$TARNU_XVFB_PID" >/dev/null 2>&1 || true
    wait "$TARNU_XVFB_PID" 2>/dev/null || true
    TARNU_XVFB_PID=""
  fi
}

# Starts Xvfb on a free display number when DISPLAY is unset.
tarnu_start_display() {
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  local n
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      TARNU_XVFB_PID=$!
      local i
      for i in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X${n}" ] && break
        sleep 0.1
      done
      if kill -0 "$TARNU_XVFB_PID" 2>/dev/null; then
        export DISPLAY=":$n"
        return 0
      fi
      TARNU_XVFB_PID=""
    fi
  done
  echo "no free X display number for Xvfb" >&2
  return 1
}

# Creates the prefix when missing (wineboot --init) and keeps one wineserver for the run.
tarnu_start_wine() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -p >/dev/null 2>&1
  TARNU_WINESERVER_STARTED=1
}

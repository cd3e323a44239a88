# SPDX-License-Identifier: MIT
# Sourced by scripts/wine-test: a wine session of its own for Windows
# programs, in a prefix that nothing else uses and that ends with it.
#
# wine_session_start PREFIX [TEMPLATE]: makes PREFIX (a copy of TEMPLATE when
#   given, made there first if missing), starts its wineserver (WINE_SERVER_PID)
#   and boots it, with the serial ports made harmless before any program runs.
# wine_session_stop: ends that wineserver and removes PREFIX.
# wine_display_start LOG / wine_display_stop: an Xvfb of the session's own as
#   DISPLAY, for programs that open windows (without one, wine has none);
#   stopped after the session, whose desktop process holds a connection.
#
# The serial ports: wine maps COMn to the paths in HKLM\Software\Wine\Ports,
# then gives every /dev/ttyS*, ttyUSB*, ttyACM* it sees the next free numbers,
# as links in dosdevices. /dev/ttyS0 may be the machine's console and must
# never be opened: COM1 and COM2 are set to paths that do not exist before the
# first boot, and the links wine made to devices are removed once it has
# booted, while its persistent server keeps them from being made again.
. "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"

WINE_SERVER_PID=
WINE_SESSION_PREFIX=

# The environment of every wine program of the session: no debug output, no
# Mono or Gecko installer, no menu entries or file associations in HOME, and
# no display but the session's own. QUILBE_WINE_SESSION tells the Windows
# build's CTest that the prefix is a session's.
wine_env() {
  export WINEPREFIX=$1 QUILBE_WINE_SESSION=$1
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset WINEARCH WINESERVER WINELOADER DISPLAY WAYLAND_DISPLAY
}

# The registry a new prefix starts from: only the two ports, relative to the
# prefix's dosdevices, so that a copy of it points into itself.
wine_seed_ports() {
  cat >"$1/system.reg" <<'EOF'
WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Wine\\Ports]
"COM1"="../no-port/com1"
"COM2"="../no-port/com2"
EOF
}

# The folder of the server's socket, named by the prefix's device and inode,
# in the temporary folder that Debian's wine makes for the server and names in
# the prefix's file "wineserver"; nothing before the server has written it.
wine_server_dir() {
  local dev ino
  [ -s "$1/wineserver" ] || return 0
  read -r dev ino < <(stat -c '%d %i' "$1")
  printf '%s/%s/server-%x-%x\n' "${TMPDIR:-/tmp}" "$(cat "$1/wineserver")" "$dev" "$ino"
}

# Links in dosdevices to a device of this machine, one a line.
wine_device_links() {
  local link
  for link in "$1"/dosdevices/com* "$1"/dosdevices/lpt*; do
    [ -L "$link" ] || continue
    case $(readlink "$link") in /dev/*) echo "$link" ;; esac
  done
}

wine_neutralise_ports() {
  local link
  while IFS= read -r link; do
    rm -f "$link"
  done < <(wine_device_links "$1")
  if [ -n "$(wine_device_links "$1")" ]; then
    echo "wine: a port still leads to a device in $1/dosdevices" >&2
    return 1
  fi
}

# A program that crashes must end with its exception's code. Wine's crash
# debugger (winedbg --auto) ends it instead, and then often with 0, which
# CTest takes for a pass: a debugger that cannot start leaves the code as is.
wine_no_crash_debugger() {
  timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d no-crash-debugger /f </dev/null >/dev/null 2>&1
}

# A prefix booted once and stopped, to be copied; remade when wine or the way
# it is made changes. Runs that share it take turns making it.
wine_template() {
  local template=$1 version lock status=0
  version="$(WINEDEBUG=-all wine --version), crashes end with their code"
  mkdir -p "$(dirname "$template")"
  exec {lock}>"$template.lock"
  flock "$lock"
  if [ "$(cat "$template/.quilbe-wine-version" 2>/dev/null)" != "$version" ]; then
    rm -rf "$template" "$template.new"
    mkdir -p "$template.new"
    if wine_session_start "$template.new"; then
      wine_no_crash_debugger || status=1
      wine_session_stop keep
      rm -f "$template.new/wineserver"
    else
      status=1
    fi
    if [ $status -eq 0 ]; then
      echo "$version" >"$template.new/.quilbe-wine-version"
      mv "$template.new" "$template"
    fi
  fi
  exec {lock}>&-
  return $status
}

wine_session_start() {
  local prefix=$1 template=${2:-} socket
  if [ -n "$template" ]; then
    wine_template "$template" || return 1
    rm -rf "$prefix"
    # Hard links for the bulk; wine rewrites its registry files in place, so
    # those are copies.
    cp -al "$template" "$prefix"
    local reg
    for reg in "$template"/*.reg; do
      rm -f "$prefix/${reg##*/}"
      cp "$reg" "$prefix/${reg##*/}"
    done
  else
    mkdir -p "$prefix"
  fi
  [ -f "$prefix/system.reg" ] || wine_seed_ports "$prefix"
  WINE_SESSION_PREFIX=$(cd "$prefix" && pwd)
  wine_env "$WINE_SESSION_PREFIX"

  # The server first, in the foreground of its own timeout; a program that
  # found none would start one of its own, out of reach.
  timeout 3600 wineserver -f -p &
  WINE_SERVER_PID=$!
  for _ in $(seq 200); do
    socket=$(wine_server_dir "$WINE_SESSION_PREFIX")
    [ -n "$socket" ] && [ -S "$socket/socket" ] && break
    kill -0 "$WINE_SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$socket" ] || ! [ -S "$socket/socket" ]; then
    echo "wine: the server did not start" >&2
    wine_session_stop
    return 1
  fi
  # Boot (a new prefix is made here). All three streams redirected: the
  # session's services inherit them, and a pipe left open would hold CTest.
  if ! timeout 180 wine wineboot </dev/null >"$WINE_SESSION_PREFIX/wineboot.log" 2>&1; then
    echo "wine: wineboot failed:" >&2
    tail -n 20 "$WINE_SESSION_PREFIX/wineboot.log" >&2
    wine_session_stop
    return 1
  fi
  wine_neutralise_ports "$WINE_SESSION_PREFIX" || { wine_session_stop; return 1; }
}

# wine_session_stop [keep]: ends the server and its programs; removes the
# prefix unless told to keep it.
wine_session_stop() {
  [ -n "$WINE_SESSION_PREFIX" ] || return 0
  local dir
  dir=$(wine_server_dir "$WINE_SESSION_PREFIX")
  if [ -n "$WINE_SERVER_PID" ]; then
    WINEPREFIX=$WINE_SESSION_PREFIX timeout 30 wineserver -k 2>/dev/null || true
    # Waited for by its pid, killed if it outlives its own stop.
    for _ in $(seq 100); do
      kill -0 "$WINE_SERVER_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$WINE_SERVER_PID" 2>/dev/null || true
    wait "$WINE_SERVER_PID" 2>/dev/null || true
  fi
  if [ -n "$dir" ]; then
    rm -rf "$dir"
    rmdir "${dir%/*}" 2>/dev/null || true # the server's temporary folder, now empty
  fi
  [ "${1:-}" = keep ] || rm -rf "$WINE_SESSION_PREFIX"
  WINE_SERVER_PID=
  WINE_SESSION_PREFIX=
}

wine_display_start() {
  start_xvfb 3600 "$1" || return 1
  export DISPLAY=$XVFB_DISPLAY
}

wine_display_stop() {
  stop_xvfb
  unset DISPLAY
}

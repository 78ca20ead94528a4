# shellcheck shell=sh
# Sourced by the Windows test scripts: a private, quiet Wine for one run.
#   wine_start DIR   make a fresh prefix under DIR, start its server and boot it
#   wine_stop        end every process of that prefix (safe to call twice)
# The session has a drive N: that Wine takes for a network one (a folder under DIR).
# Sets and exports WINEPREFIX, VOSKET_WINE (the loader to run .exe files with) and
# VOSKET_WINE_SESSION (the prefix, so that a test run from here knows the session is up).
#
# Why it is done this way:
# - A prefix is about 700 MB; one per run, in a temporary folder removed afterwards.
# - Booting starts Wine's service processes, which keep the standard output and error
#   they were started with. Started by the first test, they would hold ctest's (or
#   ninja's) pipe open and the run would stall until they end, so the server is made
#   persistent and the prefix booted first, with stdio on /dev/null.
# - wine64 is run directly: Debian's /usr/bin/wine prefers a 32-bit loader and, without
#   one, prints a hint about it on every start.
# - WINEDEBUG=fixme-all keeps errors, such as a DLL that cannot be loaded, visible; with
#   -all a program that cannot start fails with status 53 and says nothing.
# - mscoree and mshtml are disabled so that booting does not look for Mono and Gecko.
# - Debian's Wine keeps the server's socket in a folder $TMPDIR/wine-XXXXXX, named in
#   $WINEPREFIX/wineserver and left behind when the server ends; wine_stop removes it.
#   Every Wine process of the session must see the same TMPDIR, or it finds no server.

wine_start() {
  if [ -z "${VOSKET_WINE:-}" ]; then
    VOSKET_WINE=$(command -v wine64 2>/dev/null || echo /usr/lib/wine/wine64)
  fi
  export VOSKET_WINE
  WINEPREFIX=$1/wine-prefix
  export WINEPREFIX
  export WINEARCH=win64
  export WINEDEBUG="${WINEDEBUG:-fixme-all}"
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # No windows: nothing here needs a display, and a developer's desktop stays clean.
  unset DISPLAY WAYLAND_DISPLAY
  mkdir "$WINEPREFIX"
  wine_started=yes
  wineserver -p </dev/null >/dev/null 2>&1
  if ! "$VOSKET_WINE" wineboot -i </dev/null >"$1/wineboot.log" 2>&1; then
    echo "Wine could not set up its prefix $WINEPREFIX:" >&2
    cat "$1/wineboot.log" >&2
    return 1
  fi
  # N: is a drive that Wine takes for a network one, for the tests of what a rebuild
  # trusts there. Wine reads the drives' types when its server starts: it starts again,
  # and its services are started here again, away from the tests' pipes.
  mkdir "$1/network-drive"
  ln -s "$1/network-drive" "$WINEPREFIX/dosdevices/n:"
  "$VOSKET_WINE" reg add 'HKLM\Software\Wine\Drives' /v n: /t REG_SZ /d network /f \
    </dev/null >>"$1/wineboot.log" 2>&1
  wine_end_server
  wineserver -p </dev/null >/dev/null 2>&1
  "$VOSKET_WINE" wineboot </dev/null >>"$1/wineboot.log" 2>&1 || :
  VOSKET_WINE_SESSION=$WINEPREFIX
  export VOSKET_WINE_SESSION
}

wine_end_server() {
  wineserver -k </dev/null >/dev/null 2>&1 || :
  wineserver -w </dev/null >/dev/null 2>&1 || :
  wine_socket_dir=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || :)
  case $wine_socket_dir in
    wine-?*/* | *..*) ;;
    wine-?*) rm -rf "${TMPDIR:-/tmp}/$wine_socket_dir" ;;
  esac
}

wine_stop() {
  if [ "${wine_started:-}" = yes ]; then
    wine_started=
    unset VOSKET_WINE_SESSION
    wine_end_server
  fi
}

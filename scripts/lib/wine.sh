# A private Wine prefix for running the Windows program and its tests, in a
# temporary folder, with one persistent wineserver for all of them. Sourced,
# not run. start_wine exports WINEPREFIX, WINEDEBUG and KORVELIN_WINE (the
# 64-bit loader); stop_wine stops the server and removes the prefix.

# Debian 12 has no wine64 on PATH: the 64-bit loader is /usr/lib/wine/wine64.
wine_loader() {
  local candidate
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  echo "no 64-bit Wine loader found (package wine64)" >&2
  return 1
}

wine_server() {
  local candidate
  for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver 2>/dev/null)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  echo "no wineserver found" >&2
  return 1
}

start_wine() {
  KORVELIN_WINE=$(wine_loader)
  WINE_SERVER=$(wine_server)
  WINE_DIR=$(mktemp -d /tmp/korvelin-wine-XXXXXX)
  export WINEPREFIX=$WINE_DIR/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export KORVELIN_WINE
  # No display: a message box fails at once instead of waiting.
  unset DISPLAY WAYLAND_DISPLAY
  "$KORVELIN_WINE" wineboot --init </dev/null >"$WINE_DIR/wineboot.log" 2>&1 ||
    { cat "$WINE_DIR/wineboot.log" >&2; return 1; }
  "$WINE_SERVER" -w
  # One server for the whole suite: without it every start waits for the
  # server's linger. Its output must not hold a pipe of ours open.
  "$WINE_SERVER" -p </dev/null >/dev/null 2>&1
  # The first program of a server starts the prefix's own services, which
  # keep the standard output they inherit: let that be /dev/null, not the
  # pipe of a test runner that would wait for its end.
  "$KORVELIN_WINE" cmd.exe /c exit </dev/null >/dev/null 2>&1
}

stop_wine() {
  if [ -n "${WINE_DIR:-}" ]; then
    "${WINE_SERVER:-wineserver}" -k >/dev/null 2>&1 || true
    "${WINE_SERVER:-wineserver}" -w >/dev/null 2>&1 || true
    rm -rf "$WINE_DIR"
  fi
  WINE_DIR=
}

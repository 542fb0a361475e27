# Sourced by tests that end Wine programs from outside: a private copy of the
# suite's prefix, whose wineserver is its own, so that wineserver -k there
# ends none of the suite's other programs.
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

# private_prefix FOLDER: copies the suite's prefix to FOLDER/prefix and makes
# it WINEPREFIX; fails, saying so, when there is no copy.
private_prefix() {
  cp -a "${WINEPREFIX:?run after wine_up}" "$1/prefix" 2>/dev/null
  export WINEPREFIX="$1/prefix"
  [ -f "$WINEPREFIX/system.reg" ] || { echo "FAIL: no copy of the prefix"; return 1; }
}

# end_private_prefix FOLDER: ends every program of the copy in FOLDER, and
# returns once its wineserver has gone.
end_private_prefix() {
  WINEPREFIX="$1/prefix" "$wineserver" -k 2>/dev/null
  WINEPREFIX="$1/prefix" "$wineserver" -w 2>/dev/null
}

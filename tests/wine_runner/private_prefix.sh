# Sourced by tests that end Wine programs from outside: a private copy of the
# suite's prefix, whose wineserver is its own, so that wineserver -k there
# ends none of the suite's other programs.
#
# A copy is about 700 MB. Its folder carries its test's process id in its
# name: a test that ctest kills at its time-out never reaches its own
# clean-up, and the next test to make a copy ends the copies whose test is
# gone, with whatever still runs on them, and removes them. The copy's
# wineserver stays only a few seconds after its last program: a killed test
# leaves no server behind for long, nor the services that Wine starts on it.
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
# Long enough to bridge the pauses between a test's programs.
private_prefix_linger=5

# private_folder: prints a new folder for a copy, after ending and removing
# the copies of tests that are gone.
private_folder() {
  local old pid
  for old in "${TMPDIR:-/tmp}"/private_prefix.*.*; do
    pid=${old#"${TMPDIR:-/tmp}"/private_prefix.}
    pid=${pid%%.*}
    case $pid in '' | *[!0-9]*) continue ;; esac
    [ -e "/proc/$pid" ] && continue
    if [ -f "$old/prefix/system.reg" ]; then
      WINEPREFIX="$old/prefix" "$wineserver" -k 2>/dev/null
      WINEPREFIX="$old/prefix" timeout 30 "$wineserver" -w 2>/dev/null
    fi
    rm -rf "$old"
  done
  mktemp -d "${TMPDIR:-/tmp}/private_prefix.$$.XXXXXX"
}

# private_prefix FOLDER: copies the suite's prefix to FOLDER/prefix and makes
# it WINEPREFIX, then starts the copy's wineserver and warms it (Wine's
# services, started by the first program, must not hold a caller's output);
# fails, saying so, when there is no copy.
private_prefix() {
  cp -a "${WINEPREFIX:?run after wine_up}" "$1/prefix" 2>/dev/null
  export WINEPREFIX="$1/prefix"
  [ -f "$WINEPREFIX/system.reg" ] || { echo "FAIL: no copy of the prefix"; return 1; }
  "$wineserver" -p"$private_prefix_linger" </dev/null >/dev/null 2>&1
  timeout 120 "$wine64" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# end_private_prefix FOLDER: ends every program of the copy in FOLDER, and
# returns once its wineserver has gone.
end_private_prefix() {
  WINEPREFIX="$1/prefix" "$wineserver" -k 2>/dev/null
  WINEPREFIX="$1/prefix" "$wineserver" -w 2>/dev/null
}

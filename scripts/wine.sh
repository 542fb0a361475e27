# The Wine bench: a private prefix and HOME, an Xvfb display, the ALSA null
# sink, and one warm wineserver for a whole run. Sourced; call wine_up before
# the first Wine process and rely on the EXIT trap (or wine_down) to tear down.

# The tree's own out folder (env.sh), also when only this file was sourced:
# every tree must keep to its own prefix.
[ -n "${VARNIX_OUT:-}" ] || . "$(dirname "${BASH_SOURCE[0]}")/env.sh"
WINE_STATE="$VARNIX_OUT/wine"
export WINEPREFIX="$WINE_STATE/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# Our test HLSL compiler (tools/d3dcompiler) where it sits beside a program,
# else Wine's own: Wine 8's cannot compile the generated shaders.
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;d3dcompiler_47=n,b"
export WINEARCH=win64
WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver

_xvfb_pid=""

_wine_prefix_init() {
  mkdir -p "$HOME"
  # Without a sound device XAudio2 crashes; a null ALSA pcm gives Wine one.
  cat > "$HOME/.asoundrc" <<'ASOUND'
pcm.!default { type null }
ctl.!default { type hw card 0 }
ASOUND
  if [ ! -f "$WINEPREFIX/.varnix-ready" ]; then
    echo "wine: preparing the prefix in $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    timeout 300 "$WINE64" wineboot -i </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -w
    cat > "$WINE_STATE/settings.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine]
"Version"="win10"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
    timeout 120 "$WINE64" regedit /S "$(winepath_of "$WINE_STATE/settings.reg")" </dev/null >/dev/null 2>&1
    # Sound listed once, by one program, before programs start side by side.
    # The first program of a prefix to list the sound devices writes each
    # device's entry with a new GUID; of two programs doing it at once, the
    # one whose entry was written over can never open its default endpoint.
    # dxdiag's report lists them (the report itself is not kept). Without it
    # the prefix still works, but unprotected: that is said once.
    local listed=0
    timeout 120 "$WINE64" dxdiag /t "$(winepath_of "$WINE_STATE/dxdiag.txt")" </dev/null >/dev/null 2>&1 || listed=$?
    [ "$listed" = 0 ] ||
      echo "wine: the prefix's sound listing (dxdiag /t) ended with $listed: its devices may be unlisted, and programs started side by side then race to list them" >&2
    "$WINESERVER" -w
    rm -f "$WINE_STATE/dxdiag.txt"
    touch "$WINEPREFIX/.varnix-ready"
  fi
}

winepath_of() { echo "Z:${1//\//\\}"; }

wine_up() {
  export HOME="$WINE_STATE/home"
  mkdir -p "$WINE_STATE"
  local n first=${VARNIX_DISPLAY_FIRST:-90} bound=${VARNIX_DISPLAY_WAIT:-60} ready deadline display=""
  # The first free display from VARNIX_DISPLAY_FIRST on. Xvfb writes the
  # number to -displayfd once it takes connections, and writes no lock file
  # then: its socket decides. When another tree starting at the same moment
  # takes the number first, this server ends at once and the next number is
  # tried. A server that has neither announced its display nor ended within
  # the bound (VARNIX_DISPLAY_WAIT seconds) is stopped, and wine_up fails.
  ready=$(mktemp "${TMPDIR:-/tmp}/xvfb.XXXXXX")
  for n in $(seq "$first" $((first + 50))); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -displayfd 3 3>"$ready" >/dev/null 2>&1 &
    _xvfb_pid=$!
    deadline=$(($(date +%s%N) + bound * 1000000000))
    until [ -s "$ready" ] || ! kill -0 "$_xvfb_pid" 2>/dev/null; do
      if [ "$(date +%s%N)" -ge "$deadline" ]; then
        _xvfb_stop
        rm -f "$ready"
        echo "wine: the X server for :$n did not announce its display within $bound s; stopped it" >&2
        return 1
      fi
      sleep 0.1
    done
    if [ -s "$ready" ]; then
      display=":$n"
      break
    fi
    wait "$_xvfb_pid" 2>/dev/null || true
    _xvfb_pid=""
  done
  rm -f "$ready"
  if [ -z "$display" ]; then
    echo "wine: no display from :$first to :$((first + 50)) could be taken" >&2
    return 1
  fi
  export DISPLAY="$display"
  _wine_prefix_init
  # One persistent server, warmed before anything that pipes Wine's output:
  # otherwise Wine's background services inherit the caller's pipe and hang it.
  "$WINESERVER" -p </dev/null >/dev/null 2>&1
  timeout 120 "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1 || true
  trap wine_down EXIT
}

wine_down() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  _xvfb_stop
}

# Stops our X server: asked first, killed if it has not ended within 5 s.
_xvfb_stop() {
  [ -n "$_xvfb_pid" ] || return 0
  kill "$_xvfb_pid" 2>/dev/null || true
  local _
  for _ in $(seq 50); do
    kill -0 "$_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$_xvfb_pid" 2>/dev/null || true
  wait "$_xvfb_pid" 2>/dev/null || true
  _xvfb_pid=""
}

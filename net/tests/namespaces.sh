# Shared by the network tests that run Wine in network namespaces; sourced.
# A Wine process sees the network of its wineserver, so every namespace gets
# a prefix of its own (a copy of the test's) whose server starts inside it.
: "${WINEPREFIX:?run after wine_up}"
WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "skipped: needs root and iproute2 for network namespaces"
  exit 77
fi

winpath() { echo "Z:${1//\//\\}"; }

# Copies the test's prefix to `prefix` and starts its wineserver in `ns`.
start_prefix_in() {  # ns, prefix
  cp -a "$WINEPREFIX" "$2"
  ip netns exec "$1" env WINEPREFIX="$2" "$WINESERVER" -p </dev/null >/dev/null 2>&1
  ip netns exec "$1" env WINEPREFIX="$2" timeout 60 "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1
}

stop_prefix_in() {  # ns, prefix
  [ -d "$2" ] && ip netns exec "$1" env WINEPREFIX="$2" "$WINESERVER" -k >/dev/null 2>&1
  return 0
}

# A data folder with the sample's prepared library and a game folder whose
# systemlink.txt names the mode.
sample_folders() {  # sample folder, data folder, game folder, mode
  mkdir -p "$2/build" "$3"
  cp "$1/build/Varnix.dll" "$1/build/Varnix_built.txt" "$2/build/"
  cp "$1/assets/default.xbe" "$3/"
  printf '%s' "$4" >"$3/systemlink.txt"
}

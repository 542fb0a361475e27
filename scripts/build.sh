#!/usr/bin/env bash
# Configures and builds one configuration: windows (default) or native;
# further arguments name the only targets to build (default: all of them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
config=${1:-windows}
[ $# -gt 0 ] && shift
# The native configuration's host tools (the sample title's XBE writer) that
# the Windows build runs; `tools` builds only them.
tools="$VARNIX_OUT/native/tests/sample"
targets=()
case "$config" in
  windows) args=(-DCMAKE_TOOLCHAIN_FILE="$VARNIX_ROOT/cmake/mingw-w64.cmake" -DVARNIX_HOST_TOOLS="$tools") ;;
  native) args=() ;;
  tools) args=(); targets=(--target xbewriter xdvdfswriter effectsimagewriter) ;;
  # Benchmarks: platform-free code natively, optimised and without sanitizers.
  bench) args=(-DVARNIX_SANITIZE= -DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "usage: $0 [windows|native|tools|bench] [target...]" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && [ "$config" != tools ] && targets=(--target "$@")
dir="$VARNIX_OUT/$config"
[ "$config" = tools ] && dir="$VARNIX_OUT/native"
if [ "$config" = windows ]; then
  "$0" tools
  # The sample title stands in for the game's release: the build knows its
  # default.xbe's digest, as a build for the real game knows the real one.
  sample_xbe=$(mktemp)
  "$tools/xbewriter" "$VARNIX_ROOT/tests/game/default.toml" "$sample_xbe" >/dev/null
  release=${VARNIX_KNOWN_RELEASE_SHA1:-$(sha1sum "$sample_xbe" | cut -c1-40)}
  rm -f "$sample_xbe"
  args+=(-DVARNIX_KNOWN_RELEASE_SHA1="$release")
  # A tree configured before the tools or the digest were known learns them.
  grep -qs "^VARNIX_HOST_TOOLS:PATH=$tools\$" "$dir/CMakeCache.txt" || rm -f "$dir/build.ninja"
  grep -qs "^VARNIX_KNOWN_RELEASE_SHA1:STRING=$release\$" "$dir/CMakeCache.txt" || rm -f "$dir/build.ninja"
fi
[ -f "$dir/build.ninja" ] || cmake -S "$VARNIX_ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" "${targets[@]}" -- -j"${VARNIX_JOBS:-$(nproc)}"

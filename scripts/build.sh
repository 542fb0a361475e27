#!/usr/bin/env bash
# Configures and builds one configuration: windows (default) or native.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
config=${1:-windows}
case "$config" in
  windows) args=(-DCMAKE_TOOLCHAIN_FILE="$VARNIX_ROOT/cmake/mingw-w64.cmake") ;;
  native) args=() ;;
  # Benchmarks: platform-free code natively, optimised and without sanitizers.
  bench) args=(-DVARNIX_SANITIZE= -DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "usage: $0 [windows|native|bench]" >&2; exit 2 ;;
esac
dir="$VARNIX_OUT/$config"
[ -f "$dir/build.ninja" ] || cmake -S "$VARNIX_ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -- -j"$(nproc)"

#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints "name: value unit" lines, every
# figure beside its reference measured in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
"$here/setup.sh"
"$here/build.sh" windows
"$here/build.sh" bench
. "$here/wine.sh"
wine_up
(cd "$VARNIX_OUT/windows/tests/bench" && timeout 300 "$WINE64" ./Varnix.exe)
(cd "$VARNIX_OUT/windows/tests/boot_bench" && timeout 300 "$WINE64" ./Varnix.exe)
find "$VARNIX_OUT/bench" -type f -name '*_bench' -perm -u+x | sort | while read -r b; do "$b"; done
exit 0

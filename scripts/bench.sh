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
# Windows benchmarks under Wine: those that load the sample game-code library
# run as Varnix.exe, each in a folder of its own.
w="$VARNIX_OUT/windows"
for b in tests/bench/Varnix.exe tests/boot_bench/Varnix.exe tests/kernel_objects/bench/Varnix.exe \
         tests/files/bench/Varnix.exe prepare/tests/prepare_bench.exe; do
  (cd "$(dirname "$w/$b")" && timeout 600 "$WINE64" "./$(basename "$b")")
done
# System link between two PCs in network namespaces (needs root): the guest's
# UDP round trip and TCP stream beside a plain WinSock program's.
bash "$VARNIX_ROOT/net/tests/system_link_test.sh" "$w" bench || true
find "$VARNIX_OUT/bench" -type f -name '*_bench' -perm -u+x | sort | while read -r b; do "$b"; done
exit 0

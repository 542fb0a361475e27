#!/usr/bin/env bash
# Sets up, builds, and runs every test: the platform-free tests natively with
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows tests under Wine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
"$here/setup.sh"
"$here/build.sh" native
"$here/build.sh" windows

status=0
echo "test: native tests (sanitizers)"
ctest --test-dir "$VARNIX_OUT/native" --output-on-failure -j"$(nproc)" || status=1

. "$here/wine.sh"
wine_up
echo "test: Windows tests under Wine"
# Half the cores, two at least: a Wine test program keeps more than one busy
# (llvmpipe, the wineserver). Tests that need the machine alone are RUN_SERIAL.
windows_jobs=$(($(nproc) / 2))
[ "$windows_jobs" -ge 2 ] || windows_jobs=2
ctest --test-dir "$VARNIX_OUT/windows" --output-on-failure -j"$windows_jobs" || status=1

if [ -x "$VARNIX_ROOT/tests/fuzz_smoke.sh" ]; then
  echo "test: fuzz smoke run"
  "$VARNIX_ROOT/tests/fuzz_smoke.sh" || status=1
fi
exit $status

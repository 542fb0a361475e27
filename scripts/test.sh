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

# The fuzz targets build while the Windows tests run, at the lowest priority:
# they take only the processor time the tests leave.
fuzz_build=""
if [ -x "$VARNIX_ROOT/tests/fuzz_smoke.sh" ]; then
  mkdir -p "$VARNIX_OUT"
  nice -n 19 "$VARNIX_ROOT/tests/fuzz_smoke.sh" build >"$VARNIX_OUT/fuzz.early-build.log" 2>&1 &
  fuzz_build=$!
fi

. "$here/wine.sh"
wine_up
echo "test: Windows tests under Wine"
# Half the cores, two at least: a Wine test program keeps more than one busy
# (llvmpipe, the wineserver). Tests that need the machine alone are RUN_SERIAL.
windows_jobs=$(($(nproc) / 2))
[ "$windows_jobs" -ge 2 ] || windows_jobs=2
ctest --test-dir "$VARNIX_OUT/windows" --output-on-failure -j"$windows_jobs" || status=1

if [ -n "$fuzz_build" ]; then
  # A failed build is built and reported again by the run itself.
  wait "$fuzz_build" || true
  echo "test: fuzz smoke run"
  "$VARNIX_ROOT/tests/fuzz_smoke.sh" || status=1
fi
exit $status

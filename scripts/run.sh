#!/usr/bin/env bash
# Sets up, builds, and starts Varnix.exe under Wine on the sample title, from
# its assets folder unless the arguments say otherwise (--game FOLDER or
# --game IMAGE.iso). Extra arguments go to Varnix.exe. The boot's progress
# lines are verbose ones: XBE_VERBOSE=1 unless the caller set it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
"$here/setup.sh"
"$here/build.sh" windows
. "$here/wine.sh"
wine_up
export XBE_VERBOSE=${XBE_VERBOSE-1}

install="$VARNIX_OUT/windows/sample"
echo "run: starting $install/Varnix.exe"
set +e
# The runner answers the sample's message boxes (it is not the port's release).
# Its data folder is the install itself (settings, logs, hdd and the prepared
# build folder), unless the arguments name another.
data=(--data "$(winepath_of "$install")")
for a in "$@"; do case "$a" in --data|--data=*) data=() ;; esac; done
timeout 150 "$WINE64" "$VARNIX_OUT/windows/tests/game/sample_runner.exe" "$(winepath_of "$install")" "${data[@]}" "$@"
rc=$?
set -e
echo "run: Varnix.exe ended with exit code $rc; log: $install/logs/varnix.log"
exit $rc

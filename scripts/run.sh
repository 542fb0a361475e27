#!/usr/bin/env bash
# Sets up, builds, and starts Varnix.exe under Wine on the sample title.
# Extra arguments go to Varnix.exe.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
"$here/setup.sh"
"$here/build.sh" windows
. "$here/wine.sh"
wine_up

install="$VARNIX_OUT/windows/sample"
echo "run: starting $install/Varnix.exe"
set +e
(cd "$install" && timeout 120 "$WINE64" ./Varnix.exe "$@")
rc=$?
set -e
echo "run: Varnix.exe ended with exit code $rc; log: $install/logs/varnix.log"
exit $rc

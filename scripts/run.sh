#!/usr/bin/env bash
# Sets up, builds, and starts Varnix.exe under Wine on the sample title, from
# its assets folder unless the arguments say otherwise (--game FOLDER or
# --game IMAGE.iso). Extra arguments go to Varnix.exe. The boot's progress
# lines are verbose ones: XBE_VERBOSE=1 unless the caller set it.
#   --dump-textures[=dds]  turn texture dumps on (PNG, or DDS) in the data
#                          folder's settings: textures\dumps
#   --capture              capture one frame (F3) into the data folder's captures\
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
"$here/setup.sh"
# Only what the run needs: the executable, the installed sample title with
# the libraries beside it, and its starter; scripts/test.sh builds the tests.
"$here/build.sh" windows sample_title sample_runner
. "$here/wine.sh"
wine_up
export XBE_VERBOSE=${XBE_VERBOSE-1}

install="$VARNIX_OUT/windows/sample"
# Our own options; the rest goes to Varnix.exe.
args=()
set_setting() {  # key value: replaces the key's line in settings.toml or adds it
  local file="$install/settings.toml"
  touch "$file"
  if grep -q "^$1 *=" "$file"; then sed -i "s/^$1 *=.*/$1 = $2/" "$file"; else echo "$1 = $2" >>"$file"; fi
}
for a in "$@"; do
  case "$a" in
    --dump-textures) set_setting dump_textures true; set_setting texture_dump_format 0 ;;
    --dump-textures=dds) set_setting dump_textures true; set_setting texture_dump_format 1 ;;
    --capture) export XBE_CAPTURE_DIR=captures VARNIX_RUN_CAPTURE=1 ;;
    *) args+=("$a") ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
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

#!/usr/bin/env bash
# The sample title on a sound device that Wine's ALSA driver reaches with no
# sound server, in a private copy of the bench's prefix. The first two cases
# are devices that Wine lists but XAudio2 cannot use, each named by the step
# of the open that must fail; the sample must take the silent path (its
# stream callbacks and events arriving all the same) and log the failure
# once. The third is a device the engine plays on, though it refuses the
# channel count of its own mix format; the sample must play through it.
#   missing         The registry names an ALSA device that does not exist
#                   ahead of the ALSA device "default", under the same GUID:
#                   Wine lists "default" as the default endpoint, and opening
#                   that GUID finds the entry of the missing device, whose
#                   audio client gives no mix format. (Where two programs
#                   listed the devices of a new prefix at once, the one whose
#                   entry was written over fails one step earlier: its audio
#                   client is refused.)
#   integer_only    The default ALSA pcm takes integer samples only (a raw
#                   device without float): the endpoint opens and gives its
#                   mix format, but refuses the 32-bit float that XAudio2
#                   asks for. Wine's XAudio2 then answers S_OK with no render
#                   client, and its output never asks for a packet.
#   eight_channels  The default ALSA pcm takes float but exactly 8 channels
#                   (8 bindings of a multi pcm over the null device): Wine's
#                   mix format says 2 channels for any device that takes more
#                   than 6, and refuses 2; asked for 2, it names 8 as the
#                   closest match, which is what XAudio2 opens.
# Every case ends with 0.
#   unopenable_device_test.sh <sample folder> <case>
# Runs inside the test bench of scripts/wine.sh (WINEPREFIX, HOME, DISPLAY);
# the copy has a wineserver of its own, ended with the test.
set -euo pipefail
sample=$1
case=$2
. "$(dirname "$0")/../../tests/wine_runner/private_prefix.sh"
winepath_of() { echo "Z:${1//\//\\}"; }

# Per case: the default ALSA pcm of the home's .asoundrc (empty: the bench's
# null device), whether the sample plays through the device, and what the
# log must say once: a silent case, the step that failed; a playing case, its
# layout and the game's first sound at the output. Either way the sample's
# stream callbacks and events arrive; playing, they come from the ends of
# packets that the engine's voice used up.
pcm=""
plays=0
case $case in
  missing) expected=("] audio: IAudioClient::GetMixFormat on the default playback device failed (0x8889000F)") ;;
  integer_only)
    pcm='{ type linear slave { pcm "null" format S16_LE } }'
    expected=("] audio: IAudioClient::Initialize (32-bit float, shared mode) on the default playback device failed (0x88890008)")
    ;;
  eight_channels)
    pcm='{
  type multi
  slaves.a { pcm "null" channels 8 }
  bindings {
    0 { slave a channel 0 } 1 { slave a channel 1 } 2 { slave a channel 2 } 3 { slave a channel 3 }
    4 { slave a channel 4 } 5 { slave a channel 5 } 6 { slave a channel 6 } 7 { slave a channel 7 }
  }
}'
    plays=1
    expected=("] audio: 5.1 output, 8 device channels" "] audio: the game's first sound reached the output")
    ;;
  *) echo "unopenable device: no case \"$case\"" >&2; exit 2 ;;
esac
silent="] error: audio: XAudio2 unavailable, no sound"
[ "$plays" = 1 ] || expected+=("$silent")
expected+=("] DbgPrint: sample: sound played, 3 stream callbacks, last packet 9600 bytes, 2 events set" "] Exit (0)")

work=$(private_folder)
cleanup() {
  end_private_prefix "$work"
  rm -rf "$work"
}
trap cleanup EXIT
# No sound server: Wine takes its ALSA driver, whose default pcm is the
# bench's null device or the case's own, in a home's .asoundrc of the test's
# own (the copy's wineserver and programs all start with that home).
export PULSE_SERVER="unix:$work/none"
if [ -n "$pcm" ]; then
  export HOME="$work/home"
  mkdir -p "$HOME"
  printf 'pcm.!default %s\nctl.!default { type hw card 0 }\n' "$pcm" >"$HOME/.asoundrc"
fi
private_prefix "$work" || exit 1
if [ "$case" = missing ]; then
  cat >"$work/devices.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\Drivers\winealsa.drv\devices\0,absent]
"guid"=hex:5d,0b,4c,7e,2a,91,4f,43,8e,61,0c,d7,3a,96,b2,18

[HKEY_CURRENT_USER\Software\Wine\Drivers\winealsa.drv\devices\0,default]
"guid"=hex:5d,0b,4c,7e,2a,91,4f,43,8e,61,0c,d7,3a,96,b2,18
REG
  timeout 120 "$wine64" regedit /S "$(winepath_of "$work/devices.reg")" </dev/null >/dev/null 2>&1
fi

mkdir -p "$work/data/build"
cp "$sample/build/Varnix.dll" "$sample/build/Varnix_built.txt" "$work/data/build/"
status=0
(cd "$sample" && XBE_VERBOSE=1 timeout 60 "$wine64" ./Varnix.exe --data "$(winepath_of "$work/data")" \
  </dev/null >"$work/run.txt" 2>&1) || status=$?
log="$work/data/logs/varnix.log"
failed=0
if [ "$status" = 124 ]; then
  # The sample ends in seconds; only a hang reaches this bound.
  echo "unopenable device ($case): the sample had not ended after 60 s"
  failed=1
elif [ "$status" != 0 ]; then
  echo "unopenable device ($case): the sample ended with $status"
  failed=1
fi
count() { grep -cF "$1" "$log" 2>/dev/null || true; }
for line in "${expected[@]}"; do
  n=$(count "$line")
  [ "$n" = 1 ] || { echo "unopenable device ($case): \"$line\" logged $n times, not once"; failed=1; }
done
if [ "$plays" = 1 ]; then
  n=$(count "$silent")
  [ "$n" = 0 ] || { echo "unopenable device ($case): \"$silent\" logged $n times"; failed=1; }
fi
if [ "$failed" != 0 ]; then
  cat "$work/run.txt" "$log" 2>/dev/null || true
  exit 1
fi
if [ "$plays" = 1 ]; then
  echo "unopenable device ($case): the sample played through the device and ended with 0"
else
  echo "unopenable device ($case): the sample played silently and ended with 0"
fi

#!/usr/bin/env bash
# Hears the sample title: a PulseAudio server of our own in user mode with a
# null sink of N channels gives Wine an audio device; the sink's monitor is
# recorded with parec while the installed sample runs, and the recording is
# measured by audio_capture_analysis, a Google Test program run by the Windows
# test runner, which judges its end as it judges every test program's.
#   capture_test.sh <sample folder> <test runner> <audio_capture_analysis.exe> <channels>
# With 0 channels there is no audio device at all (no server, no ALSA
# configuration): the sample must run its sound silently, its stream
# callbacks and events arriving all the same.
# The sample has ended by itself when its status is 0 and its log says
# "Exit (0)": under Wine a program ended from outside ends with 0 too.
# On an overloaded machine (load average above the cores) dropouts are
# reported but not failed; everything else is measured the same.
# Runs inside the test bench of scripts/wine.sh (WINEPREFIX, HOME, DISPLAY).
set -euo pipefail
sample=$1
runner=$2
analysis=$3
channels=$4
wine64=/usr/lib/wine/wine64
winepath_of() { echo "Z:${1//\//\\}"; }

work=$(mktemp -d)
pulse_pid=""
parec_pid=""
cleanup() {
  [ -n "$parec_pid" ] && kill "$parec_pid" 2>/dev/null || true
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# sample_ended STATUS LOG: true when the sample ended by itself, with status 0
# and its log's "Exit (0)"; else says how it ended.
sample_ended() {
  if [ "$1" -ne 0 ]; then
    echo "capture: the sample ended with status $1"
  elif ! grep -qF "] Exit (0)" "$2" 2>/dev/null; then
    echo "capture: the sample ended with status 0 but its log lacks \"Exit (0)\": it was ended from outside"
  else
    return 0
  fi
  return 1
}

if [ "$channels" = 0 ]; then
  mkdir -p "$work/home" "$work/data/build"
  cp "$sample/build/Varnix.dll" "$sample/build/Varnix_built.txt" "$work/data/build/"
  ran=0
  (cd "$sample" && HOME="$work/home" PULSE_SERVER="unix:$work/none" XBE_VERBOSE=1 timeout 60 "$wine64" ./Varnix.exe \
    --data "$(winepath_of "$work/data")" </dev/null >/dev/null 2>&1) || ran=$?
  log="$work/data/logs/varnix.log"
  status=0
  sample_ended "$ran" "$log" || status=1
  for line in "] audio: no default playback device (0x80070490)" "] error: audio: XAudio2 unavailable, no sound" \
              "] DbgPrint: sample: sound played, 3 stream callbacks, last packet 9600 bytes, 2 events set"; do
    grep -qF "$line" "$log" || { echo "capture: missing \"$line\""; status=1; }
  done
  [ $status = 0 ] || cat "$log"
  exit $status
fi

. "$(dirname "$0")/pulse_sink.sh"
map=$(pulse_map "$channels") || { echo "capture: $channels channels are not measured" >&2; exit 2; }
pulse_sink "$work" "$channels"

# One recording of one run of the sample, with its prepared library in the
# data folder as a player's start; then the measurements.
capture() {
  rm -rf "$work/data"
  mkdir -p "$work/data/build"
  cp "$sample/build/Varnix.dll" "$sample/build/Varnix_built.txt" "$work/data/build/"
  $urgent parec -d capture.monitor --format=float32le --rate=48000 --channels="$channels" --channel-map="$map" --raw \
    >"$work/recording.raw" &
  parec_pid=$!
  local ran=0
  (cd "$sample" && XBE_VERBOSE=1 timeout 60 $urgent "$wine64" ./Varnix.exe --data "$(winepath_of "$work/data")" \
    </dev/null >"$work/run.txt" 2>&1) || ran=$?
  sleep 0.3
  kill "$parec_pid"
  wait "$parec_pid" 2>/dev/null || true
  parec_pid=""
  if ! sample_ended "$ran" "$work/data/logs/varnix.log"; then
    cat "$work/run.txt" "$work/data/logs/varnix.log" 2>/dev/null
    return 1
  fi
  # Dropouts of the sound server are held against the output only while the
  # machine has a core for each runnable task.
  local busy=idle
  awk -v cores="$(nproc)" '{ exit !($1 > cores) }' /proc/loadavg && busy=busy
  timeout 60 "$runner" "$analysis" "$(winepath_of "$work/recording.raw")" "$channels" \
    "$(winepath_of "$work/data/logs/varnix.log")" "$busy" --gtest_color=no </dev/null
}

# The sound server itself drops out when the machine is overloaded; a fault of
# ours shows in every try, a dropout of the server rarely twice in a row.
for try in 1 2 3; do
  if capture; then exit 0; fi
  echo "capture: try $try failed"
done
exit 1

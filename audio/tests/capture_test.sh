#!/usr/bin/env bash
# Hears the sample title: a PulseAudio server of our own in user mode with a
# null sink of N channels gives Wine an audio device; the sink's monitor is
# recorded with parec while the installed sample runs, keeping its own
# record of what it handed to the device (VARNIX_OUTPUT_RECORD), and the
# recording is judged against that record by audio_capture_analysis, a
# Google Test program run by the Windows test runner, which judges its end
# as it judges every test program's.
#   capture_test.sh <sample folder> <test runner> <audio_capture_analysis.exe> <channels> [tries, 3]
# With 0 channels there is no audio device at all (no server, no ALSA
# configuration): the sample must run its sound silently, its stream
# callbacks and events arriving all the same.
# The sample has ended by itself when its status is 0 and its log says
# "Exit (0)": under Wine a program ended from outside ends with 0 too.
# Runs inside the test bench of scripts/wine.sh (WINEPREFIX, HOME, DISPLAY).
set -euo pipefail
sample=$1
runner=$2
analysis=$3
channels=$4
tries=${5:-3}
wine64=/usr/lib/wine/wine64
winepath_of() { echo "Z:${1//\//\\}"; }

work=$(mktemp -d)
pulse_pid=""
parec_pid=""
server_pid=""
watcher=""
# restore_server PID NICE: the prefix's wineserver gets its own scheduling back.
restore_server() {
  chrt -o -p 0 "$1" >/dev/null 2>&1 || true
  renice -n "$2" -p "$1" >/dev/null 2>&1 || true
}
# watch PID START WORK [SERVER NICE]: once the process PID that started at
# START (clock ticks after boot) is gone, restores SERVER and removes WORK.
watch() {
  local stat
  while { read -r -a stat <"/proc/$1/stat"; } 2>/dev/null && [ "${stat[21]}" = "$2" ]; do sleep 0.05; done
  [ -z "${4:-}" ] || restore_server "$4" "$5"
  rm -rf "$3"
}
cleanup() {
  [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
  [ -n "$parec_pid" ] && kill "$parec_pid" 2>/dev/null || true
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || restore_server "$server_pid" "$server_nice"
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

# The sound's whole path runs before ordinary work on a busy machine: the
# sample's sound threads, the recorder, the sound server, and the prefix's
# wineserver, which serves the sample's waits, in real-time round robin where
# we may; the rest of the sample at the highest nice (in real time, its
# renderer's busy threads got every real-time thread on their processors
# throttled for tens of milliseconds). Measured at a load of 30-58: at nice
# -20 alone the output thread still waited behind ordinary work for tens of
# milliseconds and ran dry in 4 of 6 runs, and the sound server left dozens
# of holes. The wineserver outlives the capture: it gets its own scheduling
# back however this script ends.
realtime() { chrt -r -p 1 "$1" >/dev/null 2>&1 || renice -n -20 -p "$1" >/dev/null 2>&1; }
urgent=""
nice -n -20 true 2>/dev/null && urgent="nice -n -20"
recorder=$urgent
chrt -r 1 true 2>/dev/null && recorder="chrt -r 1"
realtime "$pulse_pid"
# The server of a prefix works in a folder named after the prefix's device
# and inode.
server_folder=$(printf "server-%x-%x" "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
for pid in $(pgrep -x wineserver64; pgrep -x wineserver); do
  folder=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
  [ "${folder##*/}" = "$server_folder" ] || continue
  server_nice=$(ps -o ni= -p "$pid" | tr -d ' ')
  server_pid=$pid
done
# A test's time-out kills this script and every process under it with
# SIGKILL, which no trap sees: a watcher outside that tree restores the
# wineserver and removes the work folder once the script is gone. A script
# that ends by itself stops the watcher and does both in its trap.
read -r -a stat <"/proc/$$/stat"
watcher=$(setsid bash -c "$(declare -f restore_server watch); watch $$ ${stat[21]} $work $server_pid ${server_nice:-}" \
  </dev/null >/dev/null 2>&1 & echo $!)
if [ -n "$server_pid" ]; then
  realtime "$server_pid"
  echo "capture: the prefix's wineserver (process $server_pid, nice $server_nice) runs before other work until the capture ends"
fi

# sound_threads_realtime RUN LOG: once the sample under RUN (its timeout) has
# opened its sound device (its log names the layout), its sound threads run
# in real time: the output thread, and those of Wine's XAudio2 and of its
# PulseAudio driver. Ends with the sample if it never opens one.
sound_threads_realtime() {
  local run=$1 log=$2 program task
  until grep -qs "device channels" "$log"; do
    kill -0 "$run" 2>/dev/null || return 0
    sleep 0.05
  done
  for program in $(pgrep -P "$run"); do
    for task in /proc/"$program"/task/*; do
      case $(cat "$task/comm" 2>/dev/null) in
        audio | FAudio_AudioCli | winepulse_*) realtime "${task##*/}" ;;
      esac
    done
  done
}

# One recording of one run of the sample, with its prepared library in the
# data folder as a player's start; then the measurements.
capture() {
  rm -rf "$work/data"
  mkdir -p "$work/data/build"
  cp "$sample/build/Varnix.dll" "$sample/build/Varnix_built.txt" "$work/data/build/"
  $recorder parec -d capture.monitor --format=float32le --rate=48000 --channels="$channels" --channel-map="$map" --raw \
    >"$work/recording.raw" &
  parec_pid=$!
  local ran=0 run
  (cd "$sample" && XBE_VERBOSE=1 VARNIX_OUTPUT_RECORD=1 exec timeout 60 $urgent "$wine64" ./Varnix.exe \
    --data "$(winepath_of "$work/data")" </dev/null >"$work/run.txt" 2>&1) &
  run=$!
  sound_threads_realtime "$run" "$work/data/logs/varnix.log"
  wait "$run" || ran=$?
  sleep 0.3
  kill "$parec_pid"
  wait "$parec_pid" 2>/dev/null || true
  parec_pid=""
  if ! sample_ended "$ran" "$work/data/logs/varnix.log"; then
    cat "$work/run.txt" "$work/data/logs/varnix.log" 2>/dev/null
    return 1
  fi
  timeout 60 "$runner" "$analysis" "$(winepath_of "$work/recording.raw")" "$channels" \
    "$(winepath_of "$work/data/logs/varnix.log")" "$(winepath_of "$work/data/logs/output_record.bin")" \
    --gtest_color=no </dev/null
}

# The recorder's holes are told from ours by the output's record, whatever the
# machine's load. A fault of ours shows in every try; the output kept from
# running by a busy machine, so that it ran dry, rarely twice in a row.
for try in $(seq "$tries"); do
  if capture; then exit 0; fi
  echo "capture: try $try failed"
done
exit 1

#!/usr/bin/env bash
# The capture test hears the product's own faults: the sample with faults put
# into its output (VARNIX_OUTPUT_FAULT, inert unless set) fails its one try,
# and the analysis names each: a mixer stall of 100 ms inside the first tone,
# the loop and the reverb tail (the output runs dry), 50 ms of mixed packets
# thrown away inside the second tone, and 120 ms handed over silent inside
# the tail. The sounds as the game starts them, which the faults count:
# 440 Hz, 660 Hz, the loop, the two streams, the 3D voice, the burst. The
# stall inside 440 Hz, a buffer that plays on after it, leaves next to no
# silence before 660 Hz in the output's stream: the faults stay in their
# sounds all the same.
#   capture_faults_test.sh <capture_test.sh> <sample folder> <test runner> <audio_capture_analysis.exe>
# Runs inside the test bench of scripts/wine.sh (WINEPREFIX, HOME, DISPLAY).
set -u
capture=$1
shift
log=$(mktemp "${TMPDIR:-/tmp}/capture_faults.XXXXXX")
trap 'rm -f "$log"' EXIT
VARNIX_OUTPUT_FAULT=stall:1:100:100,drop:2:100:50,stall:3:100:100,mute:7:350:120,stall:7:700:100 bash "$capture" "$@" 2 1 >"$log" 2>&1
status=$?
cat "$log"
failed=0
# heard COUNT PATTERN: the analysis said so COUNT times at least.
heard() {
  local n
  n=$(grep -cE "$2" "$log")
  [ "$n" -ge "$1" ] || { echo "FAIL: the analysis said \"$2\" $n times, not $1"; failed=1; }
}
[ "$status" -ne 0 ] || { echo "FAIL: the capture passed with faults in the output"; failed=1; }
heard 3 "the output ran dry inside a sound"
heard 1 "the output threw away 5 mixed packets"
heard 1 "stops? for 120 ms"
[ "$failed" -eq 0 ] || exit 1
echo "PASS: the capture failed on each fault put into the output, and said which"

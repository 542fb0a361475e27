#!/usr/bin/env bash
# A capture test fails when its analysis is ended from outside: under Wine
# that analysis ends with status 0, and the capture passed on it. A stand-in
# analysis (the runner's exit probe, waiting in a test) is ended in each try
# of the capture, by SIGINT to its Wine process and by wineserver -k in turn,
# and the capture fails, its runner saying why. And a capture killed as a
# test's time-out kills it gives the prefix's wineserver its own scheduling
# back. In a private copy of the suite's prefix with a wineserver of its own:
# wineserver -k there ends none of the suite's other programs.
#   capture_ended_test.sh <capture_test.sh> <sample folder> <test runner> <exit_probe.exe>
set -u
capture=$1 sample=$2 runner=$3 probe=$4
. "$(dirname "$0")/../../tests/wine_runner/private_prefix.sh"
folder=$(private_folder)
capture_pid=""
cleanup() {
  [ -z "$capture_pid" ] || kill "$capture_pid" 2>/dev/null
  end_private_prefix "$folder"
  rm -rf "$folder"
}
trap cleanup EXIT
private_prefix "$folder" || exit 1
# Wherever the capture starts the probe, it runs its waiting case.
export GTEST_FILTER=ExitProbe.DISABLED_Waits GTEST_ALSO_RUN_DISABLED_TESTS=1

# The probe's Wine process among the capture's descendants (Wine names a
# process after its program).
probe_process() {
  local pending=("$capture_pid") pid child
  while [ ${#pending[@]} -gt 0 ]; do
    pid=${pending[0]}
    pending=("${pending[@]:1}")
    for child in $(pgrep -P "$pid"); do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = "${probe##*/}" ] && { echo "$child"; return; }
      pending+=("$child")
    done
  done
}
interrupt() { local pid; pid=$(probe_process); [ -n "$pid" ] && kill -INT "$pid"; }
kill_server() { "$wineserver" -k; }

# Each try of the capture ends its analysis once it waits, by SIGINT and by
# wineserver -k in turn: the capture fails, and its runner says why each time.
ways=(interrupt kill_server)
log="$folder/capture.txt"
ends=0
bash "$capture" "$sample" "$runner" "$probe" 2 >"$log" 2>&1 &
capture_pid=$!
while kill -0 "$capture_pid" 2>/dev/null; do
  if [ "$(grep -c "exit probe: waiting in a test as process" "$log")" -gt "$ends" ] && "${ways[ends % 2]}"; then
    ends=$((ends + 1))
  fi
  sleep 0.1
done
wait "$capture_pid"
status=$?
capture_pid=""
cat "$log"
said=$(grep -c "wine: ${probe##*/} ended before its tests had ended.*: it was ended from outside" "$log")
if [ "$status" -eq 0 ] || [ "$ends" -lt 2 ] || [ "$said" -ne "$ends" ]; then
  echo "FAIL: the capture ended with $status after its analysis was ended $ends times from outside" \
    "($said of them reported by the runner; each way once at least)"
  exit 1
fi

# kill_tree PID: as ctest ends a test at its time-out: PID and every process
# under it, each stopped first so that it starts no more, then SIGKILL.
kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null
}
# scheduling PID: its policy and nice, or nothing once it is gone.
scheduling() {
  local stat
  { read -r -a stat <"/proc/$1/stat"; } 2>/dev/null && echo "${stat[40]} ${stat[18]}"
}
# A capture killed so while its analysis waits: the wineserver it raised gets
# its scheduling back while it still lives. The capture raises the server it
# finds running, so the copy's server is started again to stay up to a
# minute after its last program. Without the right to raise it there is
# nothing to restore.
if ! chrt -r 1 true 2>/dev/null; then
  echo "PASS: a capture whose analysis was ended from outside ($ends times, by SIGINT and by wineserver -k) failed;" \
    "no right to real-time scheduling here, so no wineserver to restore"
  exit 0
fi
"$wineserver" -w
"$wineserver" -p60 </dev/null >/dev/null 2>&1
timeout 120 "$wine64" cmd /c exit </dev/null >/dev/null 2>&1 || true
log="$folder/killed.txt"
bash "$capture" "$sample" "$runner" "$probe" 2 1 >"$log" 2>&1 &
capture_pid=$!
until grep -q "exit probe: waiting in a test as process" "$log"; do
  kill -0 "$capture_pid" 2>/dev/null || break
  sleep 0.1
done
read -r server nice < <(sed -n "s/^capture: the prefix's wineserver (process \([0-9]*\), nice \(-\?[0-9]*\)).*/\1 \2/p" "$log")
raised=$(scheduling "${server:-0}")
kill_tree "$capture_pid"
wait "$capture_pid" 2>/dev/null
capture_pid=""
if [ -z "${server:-}" ] || [ "$raised" = "0 $nice" ]; then
  cat "$log"
  echo "FAIL: the killed capture did not raise the prefix's wineserver (${raised:-not found}), so its restoring is not tried"
  exit 1
fi
while now=$(scheduling "$server") && [ "$now" != "0 $nice" ]; do sleep 0.05; done
if [ -z "$now" ]; then
  echo "FAIL: the wineserver a killed capture raised (policy and nice $raised) ended before it got its own back (0 $nice)"
  exit 1
fi
echo "PASS: a capture whose analysis was ended from outside ($ends times, by SIGINT and by wineserver -k) failed;" \
  "a killed one gave the wineserver it raised (policy and nice $raised) its own back (0 $nice)"

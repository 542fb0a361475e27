#!/usr/bin/env bash
# A Google Test program ended from outside before its tests have ended fails
# its test: a TerminateProcess from another process of the prefix,
# wineserver -k and SIGINT to the program's Wine process all end the wine
# command with status 0. So does one ended before it printed a word. A
# program that finishes keeps its status. A run that ctest ends at its
# time-out (the runner killed before its exit trap) leaves its folder for
# test files only until the next run.
# Everything runs in a private copy of the suite's prefix, with a wineserver
# of its own: wineserver -k there ends none of the suite's other programs.
#   ended_test.sh <test runner> <exit_probe.exe>
set -u
runner=$1 program=$2
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
folder=$(mktemp -d)
runner_pid=""
cleanup() {
  [ -z "$runner_pid" ] || kill -KILL "$runner_pid" 2>/dev/null
  WINEPREFIX="$folder/prefix" "$wineserver" -k 2>/dev/null
  rm -rf "$folder"
}
trap cleanup EXIT
cp -a "${WINEPREFIX:?run after wine_up}" "$folder/prefix" 2>/dev/null
export WINEPREFIX="$folder/prefix"
temp="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
rm -rf "${temp:?}"/*
if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -d "$temp" ]; then
  echo "FAIL: no copy of the prefix"
  exit 1
fi
failed=0

# start_waiting NAME: the probe's waiting case under the runner, its output
# in $folder/NAME.txt; returns once the case has begun, with runner_pid,
# windows_pid (the program's Windows process) and wine_pid (its Wine process,
# the runner's child) set.
start_waiting() {
  log="$folder/$1.txt"
  "$runner" "$program" --gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=ExitProbe.DISABLED_Waits \
    >"$log" 2>&1 &
  runner_pid=$!
  until grep -q "exit probe: waiting as process" "$log"; do
    if ! kill -0 "$runner_pid" 2>/dev/null; then
      cat "$log"
      echo "FAIL: $1: the runner ended before the waiting case began"
      return 1
    fi
    sleep 0.1
  done
  windows_pid=$(sed -n 's/^exit probe: waiting as process \([0-9]*\).*/\1/p' "$log")
  wine_pid=""
  local child
  for child in $(pgrep -P "$runner_pid"); do
    grep -qF "${program##*/}" "/proc/$child/cmdline" 2>/dev/null && wine_pid=$child
  done
  [ -n "$wine_pid" ] || { echo "FAIL: $1: no Wine process of the program among the runner's children"; return 1; }
}

# start_held NAME: the probe under the runner, held before it prints a word;
# returns once it holds, with runner_pid and windows_pid set.
start_held() {
  log="$folder/$1.txt"
  local held="$folder/$1.pid"
  EXIT_PROBE_HOLD="Z:${held//\//\\}" "$runner" "$program" --gtest_color=no >"$log" 2>&1 &
  runner_pid=$!
  until [ -s "$held" ]; do
    if ! kill -0 "$runner_pid" 2>/dev/null; then
      cat "$log"
      echo "FAIL: $1: the runner ended before the probe held"
      return 1
    fi
    sleep 0.1
  done
  windows_pid=$(tr -dc 0-9 <"$held")
}

# ended NAME START EXPECTED COMMAND...: the probe, started by START and ended
# from outside by COMMAND, fails, and the runner says EXPECTED.
ended() {
  local name=$1 start=$2 expected=$3 status
  shift 3
  "$start" "$name" || { failed=1; return; }
  "$@"
  wait "$runner_pid"
  status=$?
  runner_pid=""
  cat "$log"
  if [ "$status" -eq 0 ] || ! grep -q "$expected" "$log"; then
    echo "FAIL: $name: the runner ended with status $status, without saying \"$expected\""
    failed=1
  fi
}
terminate() { "$wine64" taskkill /f /pid "$windows_pid" </dev/null >"$folder/taskkill.txt" 2>&1; }
interrupt() { kill -INT "$wine_pid"; }
unended="ended before its tests had ended"
ended terminate_process start_waiting "$unended" terminate
ended sigint start_waiting "$unended" interrupt
ended wineserver_k start_waiting "$unended" "$wineserver" -k
# Ended before it printed a word, it began no test: that fails too.
ended held start_held "ended before its tests began" terminate

# finished EXPECTED_STATUS ARGUMENTS...: a run that finishes keeps its status.
finished() {
  local expected=$1 output status
  shift
  output=$("$runner" "$program" --gtest_color=no "$@" 2>&1)
  status=$?
  echo "$output"
  if [ "$status" -ne "$expected" ] || [[ $output == *"ended before its tests had ended"* ]]; then
    echo "FAIL: $* ended with status $status, expected $expected and no word of unended tests"
    failed=1
  fi
}
finished 0 --gtest_list_tests
finished 0 --gtest_filter=NoSuchTest.*
finished 0 --gtest_repeat=2
finished 1 --gtest_also_run_disabled_tests --gtest_filter=*Fails

# A run killed as ctest kills one at its time-out: its program goes with it
# (its parent-death signal), its folder for test files stays behind until
# the next run.
if start_waiting timeout; then
  kill -KILL "$runner_pid"
  wait "$runner_pid" 2>/dev/null
  runner_pid=""
  while [ -e "/proc/$wine_pid" ]; do sleep 0.1; done
  left=$(ls -d "$temp"/run.* 2>/dev/null)
  if [ -z "$left" ]; then
    echo "FAIL: the killed run left no folder for test files: the runner made none"
    failed=1
  else
    "$runner" "$program" --gtest_color=no >/dev/null 2>&1
    for run in $left; do
      if [ -e "$run" ]; then
        echo "FAIL: the folder of a killed run outlived the next run: $run"
        failed=1
      fi
    done
  fi
else
  failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS: each run ended from outside failed, each finished run kept its status"
exit "$failed"

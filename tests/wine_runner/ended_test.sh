#!/usr/bin/env bash
# A Google Test program ended from outside before its tests have ended fails
# its test: a TerminateProcess from another process of the prefix,
# wineserver -k and SIGINT to the program's Wine process all end the wine
# command with status 0. So does one ended before it printed a word, one in
# brief mode (which prints no opening line) ended before its summary or
# between two runs of its tests, and one ended in its exit work after its
# tests failed (also when a test left its last line open, a line quoted a
# child's opening marks, or a test showed a child that crashed); one ended
# there after they passed has passed. A line that quotes Google Test's marks
# (a log line, a diff) opens and closes no run. A program that finishes keeps
# its status, in brief mode too. A run that ctest ends at its
# time-out (the runner killed before its exit trap) leaves its output file
# and its folder for test files only until the next run; a test killed so
# leaves its copy of the prefix only until the next copy, and its copy's
# wineserver only a few seconds after the copy's last program.
# Everything runs in a private copy of the suite's prefix, with a wineserver
# of its own (wineserver -k there ends none of the suite's other programs),
# and with a temporary folder of its own.
#   ended_test.sh <test runner> <exit_probe.exe>
set -u
runner=$1 program=$2
. "$(dirname "$0")/private_prefix.sh"
folder=$(private_folder)
runner_pid=""
cleanup() {
  [ -z "$runner_pid" ] || kill -KILL "$runner_pid" 2>/dev/null
  end_private_prefix "$folder"
  rm -rf "$folder"
}
trap cleanup EXIT
export TMPDIR="$folder/tmp"
mkdir "$TMPDIR"
private_prefix "$folder" || exit 1
temp="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
rm -rf "${temp:?}"/*
[ -d "$temp" ] || { echo "FAIL: the copy of the prefix has no temporary folder"; exit 1; }
failed=0

# start_waiting NAME [ARGUMENTS...]: the probe under the runner, with
# ARGUMENTS (by default its waiting case) and the environment $probe_env, its
# output in $folder/NAME.txt; returns once the probe says it waits, with
# runner_pid, windows_pid (the program's Windows process) and wine_pid (its
# Wine process, the runner's child) set.
probe_env=()
start_waiting() {
  local name=$1
  shift
  [ $# -gt 0 ] || set -- --gtest_also_run_disabled_tests --gtest_filter=ExitProbe.DISABLED_Waits
  log="$folder/$name.txt"
  env "${probe_env[@]}" "$runner" "$program" --gtest_color=no "$@" >"$log" 2>&1 &
  runner_pid=$!
  until grep -q "exit probe: waiting .* as process" "$log"; do
    if ! kill -0 "$runner_pid" 2>/dev/null; then
      cat "$log"
      echo "FAIL: $name: the runner ended before the probe waited"
      return 1
    fi
    sleep 0.1
  done
  windows_pid=$(sed -n 's/^exit probe: waiting .* as process \([0-9]*\).*/\1/p' "$log")
  wine_pid=""
  local child
  for child in $(pgrep -P "$runner_pid"); do
    grep -qF "${program##*/}" "/proc/$child/cmdline" 2>/dev/null && wine_pid=$child
  done
  [ -n "$wine_pid" ] || { echo "FAIL: $name: no Wine process of the program among the runner's children"; return 1; }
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

# ended NAME START EXPECTED_STATUS EXPECTED COMMAND...: the probe, started by
# START (a command line of its own, one word per argument) and ended from
# outside by COMMAND, gives EXPECTED_STATUS (1: not 0), and the runner says
# EXPECTED.
ended() {
  local name=$1 start=$2 expected_status=$3 expected=$4 status
  shift 4
  # Unquoted, START splits into its words; none is a pattern of files.
  set -f
  $start || { set +f; failed=1; return; }
  set +f
  "$@"
  wait "$runner_pid"
  status=$?
  runner_pid=""
  cat "$log"
  if { [ "$expected_status" -ne 0 ] && [ "$status" -eq 0 ]; } || { [ "$expected_status" -eq 0 ] && [ "$status" -ne 0 ]; } ||
    ! grep -q "$expected" "$log"; then
    echo "FAIL: $name: the runner ended with status $status, expected $expected_status and \"$expected\""
    failed=1
  fi
}
terminate() { "$wine64" taskkill /f /pid "$windows_pid" </dev/null >"$folder/taskkill.txt" 2>&1; }
interrupt() { kill -INT "$wine_pid"; }
unended="ended before its tests had ended"
# Each way of ending a program from outside, in a test, and in the exit work
# after a failed and after a passed run.
probe_env=()
for way in terminate:terminate sigint:interrupt "wineserver_k:$wineserver -k"; do
  ended "${way%%:*}" "start_waiting ${way%%:*}" 1 "$unended" ${way#*:}
done
# A test that logged a line quoting a child's summary closed no run: ended in
# the next test, the program has not finished.
ended quoted_end_then_sigint "start_waiting quoted_end_then_sigint --gtest_also_run_disabled_tests \
  --gtest_filter=*LogsAChildsEnd:*DISABLED_Waits" 1 "$unended" interrupt
probe_env=(EXIT_PROBE_WAIT_AT_EXIT=always)
for way in terminate:terminate sigint:interrupt "wineserver_k:$wineserver -k"; do
  ended "failed_then_${way%%:*}" "start_waiting failed_then_${way%%:*} --gtest_also_run_disabled_tests \
    --gtest_filter=*Fails" 1 "ended with status 0 after its tests failed" ${way#*:}
done
ended passed_then_sigint "start_waiting passed_then_sigint --gtest_filter=ExitProbe.Passes" 0 "\[  PASSED  \] 1 test" interrupt
# The program's own summary is still its own after a test that left its last
# line open (Google Test's closing mark follows its text), a suite that logged
# lines quoting a child's opening marks before its tests, a test that failed
# on a diff quoting one, and one that showed a child's run that crashed
# inside it.
for row in failed_open_line:*Fails:*WithoutANewline quoted_start:*Fails:*LogsAChildsStart \
  quoted_in_a_diff:*ComparesAChildsOutput crashed_child:*ShowsAChildsCrash; do
  ended "${row%%:*}_then_sigint" "start_waiting ${row%%:*}_then_sigint --gtest_also_run_disabled_tests \
    --gtest_filter=${row#*:}" 1 "ended with status 0 after its tests failed" interrupt
done
# In brief mode no list names the failed test: the summary's counts do.
probe_env=(EXIT_PROBE_WAIT_AT_EXIT=always GTEST_BRIEF=1)
ended brief_failed_then_sigint "start_waiting brief_failed_then_sigint --gtest_also_run_disabled_tests \
  --gtest_filter=*Fails" 1 "ended with status 0 after its tests failed" interrupt
# In brief mode, ended before the summary, or after the first of two runs.
probe_env=()
ended brief "start_waiting brief --gtest_brief=1 --gtest_also_run_disabled_tests \
  --gtest_filter=ExitProbe.DISABLED_Waits" 1 "before it printed the closing summary of its tests" interrupt
probe_env=(GTEST_BRIEF=1)
ended brief_second_run "start_waiting brief_second_run --gtest_repeat=2 --gtest_also_run_disabled_tests \
  --gtest_filter=*SecondRun" 1 "after 1 of the 2 runs of its tests it owed" interrupt
probe_env=()
# Ended before it printed a word, it began no test: that fails too.
ended held "start_held held" 1 "ended before its tests began" terminate

# finished EXPECTED_STATUS ARGUMENTS...: a run that finishes keeps its
# status, with the environment $probe_env.
finished() {
  local expected=$1 output status
  shift
  output=$(env "${probe_env[@]}" "$runner" "$program" --gtest_color=no "$@" 2>&1)
  status=$?
  echo "$output"
  if [ "$status" -ne "$expected" ] || [[ $output == *"ended before its tests"* ]] ||
    [[ $output == *"it was ended from outside"* ]]; then
    echo "FAIL: ${probe_env[*]} $* ended with status $status, expected $expected and no word of an end from outside"
    failed=1
  fi
}
finished 0 --gtest_list_tests
finished 0 --gtest_filter=NoSuchTest.*
finished 0 --gtest_repeat=2
finished 1 --gtest_also_run_disabled_tests --gtest_filter=*Fails
finished 0 --gtest_brief=1
finished 0 --gtest_brief --gtest_repeat=2
finished 1 --gtest_brief=1 --gtest_also_run_disabled_tests --gtest_filter=*Fails
probe_env=(GTEST_BRIEF=1 GTEST_REPEAT=2)
finished 0
# Lines that quote Google Test's marks open no run: a child's start logged
# by a suite, a child's summary logged by the exit work after the program's
# own.
probe_env=()
finished 0 --gtest_also_run_disabled_tests --gtest_filter=*LogsAChildsStart
probe_env=(EXIT_PROBE_QUOTE_AT_EXIT=always)
finished 0 --gtest_filter=ExitProbe.Passes
probe_env=()

# A run killed as ctest kills one at its time-out: its program goes with it
# (its parent-death signal); its output file and its folder for test files
# stay behind until the next run.
if start_waiting timeout; then
  kill -KILL "$runner_pid"
  wait "$runner_pid" 2>/dev/null
  runner_pid=""
  while [ -e "/proc/$wine_pid" ]; do sleep 0.1; done
  left=$(ls -d "$temp"/run.* "$TMPDIR"/wine_test.* 2>/dev/null)
  if [ "$(printf '%s\n' "$left" | grep -c /run\\.)" -ne 1 ] || [ "$(printf '%s\n' "$left" | grep -c /wine_test\\.)" -ne 1 ]; then
    echo "FAIL: the killed run left no output file or no folder for test files (left: ${left:-nothing})"
    failed=1
  else
    "$runner" "$program" --gtest_color=no >/dev/null 2>&1
    for run in $left; do
      if [ -e "$run" ]; then
        echo "FAIL: what a killed run left outlived the next run: $run"
        failed=1
      fi
    done
  fi
else
  failed=1
fi
# A test with a copy of the prefix that ctest kills at its time-out: the
# copy's server goes a few seconds after the copy's last program, and the
# copy with the next copy made. The killed test's program is ended as the
# runner's parent-death signal ends it.
killed_copy() {
  local held="$folder/killed.pid" owner copy
  bash -c '. "$1"; copy=$(private_folder); private_prefix "$copy" >/dev/null || exit 1; echo "$copy" >"$2.copy"
           EXIT_PROBE_HOLD="$3" "$wine64" "$4" </dev/null >/dev/null 2>&1 &
           echo $! >"$2.wine"; wait' _ "$(dirname "$0")/private_prefix.sh" "$held" "Z:${held//\//\\}" "$program" &
  owner=$!
  until [ -s "$held" ]; do
    kill -0 "$owner" 2>/dev/null || { echo "FAIL: the killed test ended before its program held"; return 1; }
    sleep 0.1
  done
  kill -KILL "$owner"
  wait "$owner" 2>/dev/null
  copy=$(cat "$held.copy")
  kill -KILL "$(cat "$held.wine")"
  if ! WINEPREFIX="$copy/prefix" timeout 30 "$wineserver" -w; then
    echo "FAIL: the killed test's copy kept its wineserver 30 s after its last program"
    WINEPREFIX="$copy/prefix" "$wineserver" -k
    return 1
  fi
  [ -d "$copy/prefix" ] || { echo "FAIL: the killed test's copy was not left where it was made"; return 1; }
  local next
  next=$(private_folder)
  rmdir "$next"
  [ ! -e "$copy" ] || { echo "FAIL: the killed test's copy outlived the next copy made: $copy"; return 1; }
}
killed_copy || failed=1
[ "$failed" -eq 0 ] && echo "PASS: each run ended from outside failed, each finished run kept its status, a killed run's files went with the next run, and a killed test's copy of the prefix with the next copy"
exit "$failed"

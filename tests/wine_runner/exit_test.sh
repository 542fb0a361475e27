#!/usr/bin/env bash
# A Windows test program ends with its tests' result even when the exit work
# of the host libraries in its process is slow: the wineserver kills a
# process that is still there half a second after it closed its connection,
# and a program that had passed ended "Killed" on a busy machine. The slow
# work is a host library of our own, preloaded. A start that failed without
# a word, and a passed run whose Unix side crashed as it ended, are tried
# once more. A passing test that shows a child's failed run passes.
#   exit_test.sh <test runner> <exit_probe.exe>
set -u
runner=$1 program=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cc -shared -fPIC -o "$folder/slow_exit.so" "$(dirname "$0")/slow_exit.c" || { echo "FAIL: no host compiler"; exit 1; }
failed=0
# check EXPECTED_STATUS EXPECTED_TEXT [PROGRAM ARGUMENTS...], with the probe's
# EXIT_PROBE_SILENT from $silent and EXIT_PROBE_CRASH_AFTER from $crash
silent="" crash=""
check() {
  local expected=$1 text=$2
  shift 2
  local output status
  output=$(LD_PRELOAD="$folder/slow_exit.so" EXIT_PROBE_SILENT="$silent" EXIT_PROBE_CRASH_AFTER="$crash" \
           "$runner" "$program" --gtest_color=no "$@" 2>&1)
  status=$?
  echo "$output"
  if [ "$status" -ne "$expected" ] || [[ $output != *"$text"* ]]; then
    echo "FAIL: $* ended with status $status, expected $expected and \"$text\""
    failed=1
  fi
}
check 0 "[  PASSED  ] 1 test."
check 1 "[  FAILED  ] ExitProbe.DISABLED_Fails" --gtest_also_run_disabled_tests --gtest_filter=*Fails
# Lines that start "[  FAILED  ]" in a passing test are no failure of the
# program: its own summary says which tests failed.
check 0 "[  PASSED  ] 1 test." --gtest_also_run_disabled_tests --gtest_filter=*ShowsAChildsFailedRun
# A start that fails before the program prints a word is tried once more; a
# program that never prints a word fails.
silent="Z:${folder//\//\\}\\silent_once"
check 0 "starting it once more"
[ -e "$folder/silent_once" ] || { echo "FAIL: the silent start did not happen"; failed=1; }
silent=always
check 1 "printed nothing"
silent=""
# So is a run whose Unix side crashed as it ended, after its tests passed; a
# run that crashes so every time fails.
crash="Z:${folder//\//\\}\\crash_once"
check 0 "by SIGSEGV as the process ended; starting it once more"
[ -e "$folder/crash_once" ] || { echo "FAIL: the crash after the tests did not happen"; failed=1; }
crash=always
check 139 "[  PASSED  ] 1 test."
[ "$failed" -eq 0 ] && echo "PASS: each run ended with its tests' result despite two seconds of host exit work; a silent failed start, and a crash as a passed run ended, were tried once more; a passing test that showed a child's failed run passed"
exit "$failed"

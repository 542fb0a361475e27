#!/usr/bin/env bash
# A program that has ended ends its test, even when a process it left behind
# still holds its output: ctest reads a test's output to its end, so a Wine
# process holding ctest's pipe kept a finished test running until its time-out.
#   lingering_test.sh <test runner> <lingering.exe>
set -u
runner=$1 program=$2
folder=$(mktemp -d)
trap 'touch "$folder/release"; sleep 0.5; rm -rf "$folder"' EXIT
windows_folder="Z:${folder//\//\\}"
# Reads the runner's output to its end, as ctest does.
output=$("$runner" "$program" "$windows_folder" 2>&1 | cat)
status=${PIPESTATUS[0]}
echo "$output"
if [ -e "$folder/child_ended" ]; then
  echo "FAIL: the runner's output stayed open until the program's lingering child ended"
  exit 1
fi
case "$output" in
  *"lingering: parent done"*) ;;
  *) echo "FAIL: the program's own output did not reach the runner's"; exit 1 ;;
esac
# The run's folder for test files went with the run, though the child still
# holds a file in it.
run=$(printf '%s\n' "$output" | sed -n 's/^lingering: run folder \([^ ]*\).*/\1/p' | tr -d '\r')
case "$run" in
  C:\\*) ;;
  *) echo "FAIL: the program was given no folder of its run for test files"; exit 1 ;;
esac
run_folder="$WINEPREFIX/drive_c/$(printf '%s' "${run#C:\\}" | tr '\\' /)"
if [ -e "$run_folder" ]; then
  echo "FAIL: the run's folder for test files outlived the run: $run_folder"
  exit 1
fi
echo "PASS: the runner ended with its program (status $status) while the child still ran"

#!/usr/bin/env bash
# Two runs of each test program at the same moment, as two trees tested at
# once run them, all sharing one temporary folder: no run may fail for
# another's files, and none may leave a file behind. Three rounds, every
# program's two runs side by side in each.
#   side_by_side_test.sh <program>...
set -u
work=$(mktemp -d "${TMPDIR:-/tmp}/side_by_side.XXXXXX")
trap 'rm -rf "$work"' EXIT
temp=$work/temp
mkdir "$temp"
status=0
for round in 1 2 3; do
  pids=()
  index=0
  for program in "$@"; do
    for side in a b; do
      TMPDIR=$temp "$program" --gtest_color=no >"$work/$index$side.txt" 2>&1 &
      pids+=("$!")
    done
    index=$((index + 1))
  done
  index=0
  for program in "$@"; do
    for side in a b; do
      wait "${pids[0]}"
      code=$?
      pids=("${pids[@]:1}")
      if [ "$code" != 0 ]; then
        echo "FAIL: ${program##*/} (round $round, run $side) ended with $code:"
        grep -E '^\[  FAILED  \]|Failure|error' "$work/$index$side.txt" | head -n 20
        status=1
      fi
    done
    index=$((index + 1))
  done
  left=$(ls -A "$temp")
  if [ -n "$left" ]; then
    echo "FAIL: round $round left in the temporary folder: $left"
    find "$temp" -mindepth 1 -delete
    status=1
  fi
done
[ $status = 0 ] && echo "PASS: $# programs, 3 rounds of two runs at once"
exit $status

#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest (the cross build's
# emulator).
#
# The program writes into a file of its own, copied to this script's output as
# it grows, so that no Wine process ever holds ctest's pipe: a process that
# Wine starts on the program's behalf (the desktop process, started by the
# first program that needs the desktop) inherits the program's output and
# lives as long as any program of the prefix runs. Holding ctest's pipe, it
# kept a program that had passed "running" until ctest's time-out.
#
# A start that ends with an error before the program printed a word (a
# Google Test program prints its first line before any test runs) and within
# a few seconds ran no test: Wine's starts now and then end so on a busy
# machine, without a word from Wine (seen within 50 ms, and with status 1
# after 141 ms and after 1.16 s). Now and then a run whose tests passed has
# its Wine process die by SIGSEGV as it ends (one in about 300 runs of the
# audio overrides under load). Either is tried once more, saying so; a
# program that fails so again fails. The program goes with this script: a
# ctest time-out kills only the script, and the program's parent-death
# signal ends it.
#
# The program's test files go in a folder of this run (VARNIX_TEST_TEMP, read
# by host/tests/temp_folder.h), in the prefix's temporary folder where they
# would be anyway, removed after the program: Wine keeps a file the program
# left open, or a folder it once watched, from being removed by the program.
# That folder and the program's output file carry the runner's process id in
# their names: ctest kills a runner at its time-out before its exit trap can
# remove either, and each run removes what runners that are gone left behind.
#
# A Google Test program that began its tests and never printed their closing
# summary did not finish, whatever its status: a program ended from outside
# (TerminateProcess from another process, wineserver -k, the wineserver lost,
# SIGINT or SIGQUIT) ends the wine command with status 0. Nor did one that
# ended at 0 before it began them, or before it had run them as often as
# --gtest_repeat asks. In brief mode (--gtest_brief, GTEST_BRIEF) Google Test
# prints no opening line: a run is judged by its closing summaries alone. A run
# whose own summary names a failed test fails whatever its status: ended from
# outside in its exit work, after its summary, it too ends at 0.
wine=/usr/lib/wine/wine64

# clear_gone PREFIX: removes PREFIX.<pid>.<anything> of each runner <pid> that
# is gone.
clear_gone() {
  local old pid
  for old in "$1".*.*; do
    pid=${old#"$1".}
    pid=${pid%%.*}
    case $pid in '' | *[!0-9]*) continue ;; esac
    [ -e "/proc/$pid" ] || rm -rf "$old"
  done
}

clear_gone "${TMPDIR:-/tmp}/wine_test"
output=$(mktemp "${TMPDIR:-/tmp}/wine_test.$$.XXXXXX")
files=""
temp="${WINEPREFIX:-}/drive_c/users/$(id -un)/Temp"
if [ -n "${WINEPREFIX:-}" ] && [ -d "$temp" ]; then
  clear_gone "$temp/run"
  files=$(mktemp -d "$temp/run.$$.XXXXXX")
  export VARNIX_TEST_TEMP="C:\\users\\$(id -un)\\Temp\\${files##*/}"
fi
trap 'rm -f "$output"; [ -z "$files" ] || rm -rf "$files"' EXIT

# run PROGRAM [ARGUMENTS...]: the program's status; its output, standard output
# and error in the order written, reaches ours.
run() {
  : >"$output"
  setpriv --pdeathsig KILL "$wine" "$@" >"$output" 2>&1 &
  local program=$! status
  # tail reads the file to its end once more after the program is gone.
  tail -s 0.1 -n +1 -f --pid="$program" "$output" &
  local copier=$!
  wait "$program"
  status=$?
  wait "$copier"
  return "$status"
}

# Google Test opens each run of its tests (each iteration of --gtest_repeat)
# with "[==========] Running ..." and closes it with "[==========] N tests
# from M test suites ran.", each at the start of a line; a list of the tests,
# or a death test's child, prints neither. A run of a child of the program
# that printed into the same output counts as one more run to close. A line
# that quotes either (a log line) is no run.
count_runs() {
  opened=$(grep -ac '^\[==========\] Running ' "$output")
  closed=$(grep -acE '^\[==========\] [0-9]+ tests? from [0-9]+ test (suites?|cases?) ran\.' "$output")
}

# How many of the program's own closing summaries name a failed test: a
# "[  FAILED  ] N tests, listed below:" list, or (brief mode prints no list)
# fewer tests passed and skipped than ran. A summary printed inside one of
# its tests (a test that shows a child's run, summary and all) is the
# child's, not the program's: a test runs from its "[ RUN      ] Name" line
# to the "[       OK ]", "[  SKIPPED ]" or "[  FAILED  ]" line of the same
# name, which also ends what a child shown inside it left open (a child that
# crashed never closed its test). Any other line that starts "[  FAILED  ]"
# names no failed test of the program. Google Test prints the opening mark and
# the summary's lines after a newline of its own: elsewhere in a line they
# are quoted (a log line, a failed assertion's diff) and read as nothing. A
# closing mark is read wherever it stands: a test that printed text without a
# newline puts it after that text.
failed_summaries() {
  awk '
    function close_summary() {
      if (open && (listed || passed + skipped < ran)) failed++
      open = 0
    }
    # The word after the mark match() found last: a name or a count.
    function word() { w = substr($0, RSTART + RLENGTH); sub(/[ ,(].*$/, "", w); return w }
    { sub(/\r$/, "") }
    match($0, /^\[ RUN      \] /) { close_summary(); running[++depth] = word(); next }
    /^\[==========\] Running / { close_summary(); next }
    match($0, /\[(       OK |  SKIPPED |  FAILED  )\] /) {
      name = word()
      for (i = depth; i > 0 && running[i] != name; i--);
      if (i > 0) { depth = i - 1; next }
    }
    depth == 0 && /^\[==========\] [0-9]+ tests? from [0-9]+ test (suites?|cases?) ran\./ {
      close_summary()
      match($0, /^\[==========\] /)
      open = 1; listed = 0; ran = word() + 0; passed = 0; skipped = 0
      next
    }
    open && /^\[  PASSED  \] [0-9]+ tests?\./ { match($0, /^\[  PASSED  \] /); passed = word() + 0 }
    open && /^\[  SKIPPED \] [0-9]+ tests?[.,]/ { match($0, /^\[  SKIPPED \] /); skipped = word() + 0 }
    open && /^\[  FAILED  \] [0-9]+ tests?, listed below:/ { listed = 1 }
    END { close_summary(); print failed + 0 }
  ' "$output"
}

start=$(date +%s%N)
run "$@"
status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
count_runs
again=""
if [ "$status" -ne 0 ] && [ ! -s "$output" ] && [ "$elapsed_ms" -lt 3000 ]; then
  again="before it printed a word"
elif [ "$status" -eq 139 ] && [ "$opened" -gt 0 ] && [ "$opened" -eq "$closed" ] &&
  [ "$(failed_summaries)" -eq 0 ]; then
  # The program's own exit work ends in a Windows exception (status 5), not
  # in SIGSEGV: this was the process's Unix side as it ended.
  again="after its tests had passed, by SIGSEGV as the process ended"
fi
if [ -n "$again" ]; then
  echo "wine: ${1##*/} ended with $status after $elapsed_ms ms, $again; starting it once more" >&2
  run "$@"
  status=$?
  count_runs
fi
# A program that ends in failure without a word (not even Google Test's first
# line) was ended from outside or never reached its main: say how it ended.
if [ "$status" -ne 0 ] && [ ! -s "$output" ]; then
  echo "wine: ${1##*/} ended with $status after $((($(date +%s%N) - start) / 1000000)) ms and printed nothing" >&2
fi
# What the arguments ask of a Google Test program: whether it runs tests at
# all (Google Test's flags, a list of the tests aside), in brief mode, and how
# many runs of them it owes (--gtest_repeat; negative: for ever, so that any
# end at 0 came from outside). The flags win over the environment.
gtest=false
brief=false
case ${GTEST_BRIEF-0} in 0) ;; *) brief=true ;; esac
repeat=${GTEST_REPEAT:-1}
for argument in "$@"; do
  case $argument in
    --gtest_list_tests) gtest=false; break ;;
    --gtest_brief | --gtest_brief=*)
      gtest=true
      case ${argument#--gtest_brief} in =0* | =f* | =F*) brief=false ;; *) brief=true ;; esac ;;
    --gtest_repeat=*) gtest=true; repeat=${argument#--gtest_repeat=} ;;
    --gtest_*) gtest=true ;;
  esac
done
case $repeat in -[0-9]*) owed=$((closed + 1)) ;; '' | *[!0-9]*) owed=1 ;; *) owed=$((10#$repeat)) ;; esac

outside="it was ended from outside (TerminateProcess from another process, wineserver -k, its wineserver lost, or SIGINT or SIGQUIT to its Wine process)"
if [ "$opened" -gt "$closed" ]; then
  how="with status $status"
  if [ "$status" -eq 0 ]; then
    how="$how: $outside"
  elif [ "$status" -gt 128 ]; then
    how="$how: killed by SIG$(kill -l $((status - 128)) 2>/dev/null)"
  fi
  last=$(grep -ao '^\[ RUN      \] [^[:space:]]*' "$output" | tail -n 1)
  [ -z "$last" ] || last=" (the last test to start: ${last#*] })"
  echo "wine: ${1##*/} ended before its tests had ended$last, $how" >&2
  [ "$status" -ne 0 ] || status=1
elif [ "$status" -eq 0 ] && $gtest && [ "$closed" -lt "$owed" ]; then
  if [ "$closed" -gt 0 ]; then
    when="after $closed of the $owed runs of its tests it owed"
  elif $brief; then
    when="before it printed the closing summary of its tests (brief mode prints no opening line)"
  else
    when="before its tests began"
  fi
  echo "wine: ${1##*/} ended $when, with status 0: $outside" >&2
  status=1
elif [ "$status" -eq 0 ] && [ "$(failed_summaries)" -gt 0 ]; then
  echo "wine: ${1##*/} ended with status 0 after its tests failed: $outside after its summary" >&2
  status=1
fi
exit "$status"

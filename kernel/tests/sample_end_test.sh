#!/usr/bin/env bash
# The sample title's end as a player's launcher reads it: every run ends with
# the status the title chose, by no signal, after its log's "Exit (0)". Under
# Wine, on a busy machine, a clean end read as "Killed" (137) when the
# process left through the C library's exit and its host libraries' exit
# work outlasted the half second the wineserver gives it, and as a crash
# (139) when the sound driver's threads were ended from outside with the
# process (under PulseAudio).
# Rounds of eight runs at once on one prefix, the eighth rebooting into a new
# instance of itself (the old one ends once the new one has taken over): on
# the bench's sound device, and under the sound captures' set-up (a
# PulseAudio null sink of six channels). Last, under that set-up, eight runs
# that present until their windows are closed, as a player ends mid-game
# (on a copy of the prefix of their own, whose every Varnix.exe the script
# closes). Three of them close their own window as their renderer starts,
# one on each renderer: the window is gone while the device is being made,
# the start-up makes no swap chain or surface once the end has begun and has
# ended before the end is logged, and the end does not wait for it. The
# eighth's start-up faults there instead, on Direct3D 12: it ends with the
# crash's status, its log has no "Exit", and its dump is whole.
#   sample_end_test.sh <sample folder> [rounds of each set-up, 3; 0: only the closed runs]
# Runs inside the test bench of scripts/wine.sh (WINEPREFIX, HOME, DISPLAY).
set -u
sample=$1 rounds=${2:-3}
wine64=/usr/lib/wine/wine64
here=$(dirname "$0")
winepath_of() { echo "Z:${1//\//\\}"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sample_end.XXXXXX")
pulse_pid="" copy=""
cleanup() {
  [ -z "$copy" ] || { end_private_prefix "$copy"; rm -rf "$copy"; }
  [ -z "$pulse_pid" ] || { kill "$pulse_pid" 2>/dev/null; wait "$pulse_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

# The processes of one run carry its name in their environment (a new
# instance inherits it): the run has ended when none is left.
run_processes() { grep -lsaF "SAMPLE_END_RUN=$1" /proc/[0-9]*/environ; }

# start NAME [relaunch|stay|starting:RENDERER|faulting]: one run of the
# sample in the background, in a data folder of its own; its status goes to
# NAME/status, its shell's process id to runs. One that is starting stays,
# and closes its window as its renderer (vulkan, d3d11 or d3d12) starts; one
# that is faulting does so on Direct3D 12, and its start-up then faults (the
# program's test switches). A crash report's dump takes Wine up to about
# 80 s on a busy machine.
runs=()
start() {
  local name=$1 folder=$work/$1 test_switch="" bound=120
  mkdir -p "$folder/data/build"
  cp "$sample/build/Varnix.dll" "$sample/build/Varnix_built.txt" "$folder/data/build/"
  case ${2:-} in
    relaunch) mkdir -p "$folder/data/hdd/E" && echo once >"$folder/data/hdd/E/relaunch.txt" ;;
    stay | starting:* | faulting) mkdir -p "$folder/data/hdd/E" && echo on >"$folder/data/hdd/E/stay.txt" ;;
  esac
  case ${2:-} in
    starting:*) test_switch=close-as-renderer-starts
      echo "renderer = '${2#starting:}'" >"$folder/data/settings.toml" ;;
    faulting) test_switch=fault-as-renderer-starts bound=300
      echo "renderer = 'd3d12'" >"$folder/data/settings.toml" ;;
  esac
  (
    [ -z "$test_switch" ] || export VARNIX_END_TEST=$test_switch
    status=0
    # Wine's own words on a window it refused (none in a run that goes well)
    # go to the run's output, which a failure prints.
    cd "$sample" && SAMPLE_END_RUN="$name.$$" XBE_VERBOSE=1 WINEDEBUG=-all,err+win,warn+win timeout $bound "$wine64" ./Varnix.exe \
      --data "$(winepath_of "$folder/data")" </dev/null >"$folder/run.txt" 2>&1 || status=$?
    echo "$status" >"$folder/status"
  ) &
  runs+=("$!")
}

failed=0 ended=0 signalled=0
# dump_whole FILE: a minidump with its signature, more than its headers, and
# every stream its directory names inside the file (a dump cut short as it
# was written lacks some).
dump_whole() {
  python3 - "$1" <<'EOF'
import struct, sys
d = open(sys.argv[1], "rb").read()
ok = len(d) > 65536 and d[:4] == b"MDMP"
if ok:
    n, rva = struct.unpack_from("<II", d, 8)
    ok = n >= 3 and rva + 12 * n <= len(d) and all(
        r + size <= len(d) for _, size, r in (struct.unpack_from("<III", d, rva + 12 * i) for i in range(n)))
sys.exit(0 if ok else 1)
EOF
}

# judge NAME [relaunch|stay|starting:RENDERER|faulting]: the run ended with
# 0, and its log says "Exit (0)" once (after a relaunch: the new instance's,
# awaited; one that stays presented until its window was closed). One that
# was starting closed its window as its renderer started, its renderer made
# no swap chain or surface once the end had begun, and it logged that
# start-up's end before its "Exit (0)"; no end waited for a start-up. One
# that was faulting ended with the crash's status (0xC0000005, of which the
# exit status keeps 5), said so, logged no "Exit", and left one whole dump.
judge() {
  local name=$1 kind=${2:-} folder=$work/$1 status how=""
  status=$(cat "$folder/status")
  local log=$folder/data/logs/varnix.log
  case $kind in
    stay | starting:* | faulting)
      grep -qF "sample: presenting until the window is closed" "$log" 2>/dev/null ||
        how="it never presented until its window was closed" ;;
  esac
  case $kind in
    starting:* | faulting)
      grep -qF "test switch: the window is closed as the renderer starts" "$log" 2>/dev/null ||
        how="${how:+$how, }its window was not closed as its renderer started"
      ! grep -qF "still under way after" "$log" 2>/dev/null ||
        how="${how:+$how, }its end waited for work under way: $(grep -F "still under way after" "$log")" ;;
  esac
  if [ "${kind%%:*}" = starting ]; then
    local order
    order=$(awk -v refused="${kind#starting:}: no swap chain or surface: the process's end has begun" '
                 index($0, refused) { if (!r) r = NR }
                 /test switch: the start-up has ended/ { if (!s) s = NR }
                 /\] Exit \(0\)/ { if (!e) e = NR }
                 END { print (r ? r : 0), (s ? s : 0), (e ? e : 0) }' "$log" 2>/dev/null)
    read -r refused_at started_at exit_at <<<"${order:-0 0 0}"
    if [ "$refused_at" = 0 ]; then
      how="${how:+$how, }its renderer (${kind#starting:}) never refused a swap chain or surface once the end had begun"
    elif [ "$started_at" = 0 ]; then
      how="${how:+$how, }its renderer's start-up never ended"
    elif [ "$exit_at" != 0 ] && [ "$started_at" -gt "$exit_at" ]; then
      how="${how:+$how, }its renderer's start-up ended after its Exit (0)"
    fi
  fi
  if [ "$kind" = relaunch ]; then
    local deadline=$(($(date +%s%N) + 120000000000))
    while run_processes "$name.$$" >/dev/null && [ "$(date +%s%N)" -lt "$deadline" ]; do sleep 0.2; done
    grep -qF "] Relaunched: default.xbe" "$log" 2>/dev/null || how="no new instance started"
  fi
  local exits expected_status=0 expected_exits=1
  exits=$(grep -cF "] Exit (0)" "$log" 2>/dev/null)
  if [ "$kind" = faulting ]; then
    expected_status=5 expected_exits=0
    exits=$(grep -cF "] Exit (" "$log" 2>/dev/null)
    grep -qF "test switch: the start-up faults" "$log" 2>/dev/null || how="${how:+$how, }its start-up never faulted"
    grep -qF "end: a crash was reported; the end waits for its report (at most 180 s), then the process ends with its status C0000005" "$log" 2>/dev/null ||
      how="${how:+$how, }its end never said it ends with the crash's status"
    local dumps=("$folder"/data/CrashDumps/*.dmp)
    if [ ! -e "${dumps[0]}" ] || [ ${#dumps[@]} -ne 1 ]; then
      how="${how:+$how, }it left no single dump ($(ls "$folder/data/CrashDumps" 2>&1 | tr '\n' ' '))"
    elif ! dump_whole "${dumps[0]}"; then
      how="${how:+$how, }its dump is not whole ($(stat -c %s "${dumps[0]}") bytes)"
    fi
  fi
  case $status in
    "$expected_status") ;;
    124) how="${how:+$how, }it had not ended within its bound" ;;
    1[3-9][0-9]) how="${how:+$how, }it was ended by SIG$(kill -l $((status - 128)) 2>/dev/null) (status $status)"
      signalled=$((signalled + 1)) ;;
    *) how="${how:+$how, }it ended with status $status" ;;
  esac
  [ "$exits" = "$expected_exits" ] || how="${how:+$how, }its log says \"Exit (\" ${exits:-0} times"
  ended=$((ended + 1))
  if [ -n "$how" ]; then
    echo "FAIL: $name: $how"
    # The work folder goes with the case: what shows why stays in its output.
    tail -n 40 "$log" 2>/dev/null | awk '{ print "  log: " $0 }'
    tail -n 20 "$folder/run.txt" 2>/dev/null | awk '{ print "  output: " $0 }'
    # Wine's own words come early in the output, before the log's last lines.
    grep -aE '^[0-9a-f]+:(err|warn):' "$folder/run.txt" 2>/dev/null | tail -n 20 | awk '{ print "  wine: " $0 }'
    failed=$((failed + 1))
  fi
}

# round NAME: eight runs at once, the eighth relaunching, judged once all
# have ended.
round() {
  local i
  for i in 1 2 3 4 5 6 7; do start "$1.$i"; done
  start "$1.8" relaunch
  wait "${runs[@]}"
  runs=()
  for i in 1 2 3 4 5 6 7; do judge "$1.$i"; done
  judge "$1.8" relaunch
}

for r in $(seq "$rounds"); do round "bench.$r"; done
. "$here/../../audio/tests/pulse_sink.sh"
pulse_sink "$work" 6 || { echo "FAIL: no PulseAudio null sink"; exit 1; }
for r in $(seq "$rounds"); do round "capture.$r"; done

# closed: eight runs that present until their windows are closed; once each
# says so, every window is sent WM_CLOSE (taskkill without /F), as a player
# closes it.
closed() {
  local i name
  . "$here/../../tests/wine_runner/private_prefix.sh"
  copy=$(private_folder)
  private_prefix "$copy" || { failed=$((failed + 1)); return; }
  local kinds=(stay stay stay stay starting:vulkan starting:d3d11 starting:d3d12 faulting)
  for i in 1 2 3 4 5 6 7 8; do start "closed.$i" "${kinds[i - 1]}"; done
  local deadline=$(($(date +%s%N) + 120000000000))
  for i in 1 2 3 4 5 6 7 8; do
    name=closed.$i
    until grep -qsF "sample: presenting until the window is closed" "$work/$name/data/logs/varnix.log" ||
      [ -s "$work/$name/status" ] || [ "$(date +%s%N)" -gt "$deadline" ]; do sleep 0.2; done
  done
  timeout 120 "$wine64" taskkill /IM Varnix.exe </dev/null >"$work/taskkill.txt" 2>&1
  wait "${runs[@]}"
  runs=()
  for i in 1 2 3 4 5 6 7 8; do judge "closed.$i" "${kinds[i - 1]}"; done
}
closed

load=$(cut -d' ' -f1-3 /proc/loadavg)
if [ "$failed" -ne 0 ]; then
  echo "FAIL: $failed of $ended runs did not end as they should ($signalled by a signal); load $load"
  exit 1
fi
echo "PASS: $ended runs, eight at once, each ended with 0 after its log's Exit (0), by itself or by its window closed" \
  "(one that crashed as its renderer started: with the crash's status and its whole dump); load $load"

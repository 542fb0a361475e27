#!/usr/bin/env bash
# wine_up never waits without bound for its X server, and never leaves
# DISPLAY naming a server that is not its own. A stand-in X server, first on
# PATH, plays each part; wine_up runs in a shell and an out folder of its own,
# with its prefix and wineserver left out (they are not what is tested), so
# that neither the suite's display nor its prefix is touched.
#   display_test.sh <scripts/wine.sh>
set -u
wine_sh=$1
folder=$(mktemp -d)
standins="$folder/standins"
cleanup() {
  # Stand-ins left by a wine_up that failed this test.
  local pid
  for pid in $(cat "$standins" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  rm -rf "$folder"
}
trap cleanup EXIT
mkdir -p "$folder/bin"
# Xvfb :N ... -displayfd 3, as STANDIN says: "prompt" announces N at once,
# "late" only after STANDIN_DELAY seconds, "taken" ends at once as Xvfb does
# when N is in use. Once it has announced it serves until it is stopped.
cat >"$folder/bin/Xvfb" <<'STANDIN'
#!/usr/bin/env bash
echo $$ >>"$STANDINS"
case $STANDIN in
  taken) exit 1 ;;
  late) trap 'kill $!; exit 143' TERM; sleep "$STANDIN_DELAY" & wait $! ;;
esac
echo "${1#:}" >&3
exec sleep infinity
STANDIN
chmod +x "$folder/bin/Xvfb"
cat >"$folder/up.sh" <<'UP'
. "$1"
_wine_prefix_init() { :; }
WINE64=true WINESERVER=true
DISPLAY=before
start=$(date +%s%N)
wine_up
status=$?
echo "wine_up: status $status after $((($(date +%s%N) - start) / 1000000)) ms, DISPLAY=$DISPLAY"
UP

failed=0
bound=2
# check STANDIN EXPECTED_STATUS EXPECTED_DISPLAY [EXPECTED_TEXT]: wine_up's
# status (0 or not), the DISPLAY it leaves and what it says; no stand-in
# outlives the shell, and one that never announces is given up within the
# bound plus a few seconds.
check() {
  local standin=$1 expected_status=$2 expected_display=$3 text=${4:-} output status ms pid
  : >"$standins"
  output=$(PATH="$folder/bin:$PATH" VARNIX_OUT="$folder/out.$standin" VARNIX_DISPLAY_FIRST=950 \
           VARNIX_DISPLAY_WAIT=$bound STANDIN=$standin STANDIN_DELAY=3600 STANDINS="$standins" \
           timeout 60 bash "$folder/up.sh" "$wine_sh" 2>&1)
  echo "$standin: $output"
  status=$(printf '%s\n' "$output" | sed -n 's/^wine_up: status \([0-9]*\).*/\1/p')
  ms=$(printf '%s\n' "$output" | sed -n 's/^wine_up: .* after \([0-9]*\) ms.*/\1/p')
  if [ -z "$status" ]; then
    echo "FAIL: $standin: wine_up did not return within 60 s"
    failed=1
    return
  fi
  if { [ "$expected_status" = 0 ] && [ "$status" -ne 0 ]; } || { [ "$expected_status" != 0 ] && [ "$status" -eq 0 ]; }; then
    echo "FAIL: $standin: wine_up returned $status"
    failed=1
  fi
  if [[ $output != *"DISPLAY=$expected_display"* ]] || [[ $output != *"$text"* ]]; then
    echo "FAIL: $standin: expected DISPLAY=$expected_display and \"$text\""
    failed=1
  fi
  if [ "$standin" = late ] && [ "$ms" -gt $(((bound + 8) * 1000)) ]; then
    echo "FAIL: $standin: wine_up took $ms ms, its bound is $bound s"
    failed=1
  fi
  for pid in $(cat "$standins"); do
    if [ -e "/proc/$pid" ]; then
      echo "FAIL: $standin: the stand-in X server $pid outlived wine_up's shell"
      failed=1
    fi
  done
}
check prompt 0 :950
check late 1 before "did not announce its display within $bound s"
check taken 1 before "no display from :950 to :1000 could be taken"
[ "$failed" -eq 0 ] && echo "PASS: wine_up took its own display or failed within its bound, saying why"
exit "$failed"

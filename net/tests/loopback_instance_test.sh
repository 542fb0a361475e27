#!/usr/bin/env bash
# The loopback-instance form of system link (--instance N, address
# 127.0.0.N) as far as it works under Wine: in a network namespace of its own
# with a prefix whose wineserver runs there, instance 2 takes 127.0.0.2,
# binds the game's wildcard address there and fans its broadcasts out to the
# other seven instance addresses, where a capture of the loopback traffic
# sees them arrive.
#
# Two instances cannot play each other under Wine: Wine binds a loopback
# address as the wildcard address on the loopback device, so nothing else
# can bind the port on another loopback address (10048), and datagrams
# between loopback addresses show the source 127.0.0.1. The other instances'
# side is therefore a raw capture (loopback_capture.py, python3), and play
# between two copies is tested as two PCs (system_link_test.sh).
#
#   loopback_instance_test.sh <windows build folder>      exit 77: skipped
set -uo pipefail
build=$1
. "$(dirname "$0")/namespaces.sh"
ns=vxloop$$
tmp=$(mktemp -d /tmp/varnix-loop.XXXXXX)
sample=$build/sample
run_in() { ip netns exec "$ns" env WINEPREFIX="$tmp/prefix" "$@"; }
cleanup() {
  stop_prefix_in "$ns" "$tmp/prefix"
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$ns" || exit 1
ip -n "$ns" link set lo up
start_prefix_in "$ns" "$tmp/prefix"
sample_folders "$sample" "$tmp/data" "$tmp/game" q  # look for a peer for 2 s
command -v python3 >/dev/null || { echo "skipped: the loopback capture needs python3"; exit 77; }
ip netns exec "$ns" python3 "$(dirname "$0")/loopback_capture.py" 3074 60 >"$tmp/capture.txt" 2>&1 &
capture=$!
for _ in $(seq 50); do grep -q "capture: ready" "$tmp/capture.txt" && break; sleep 0.1; done
(cd "$sample" && run_in XBE_VERBOSE=1 timeout 60 "$WINE64" ./Varnix.exe --instance 2 \
   --data "$(winpath "$tmp/data")" --game "$(winpath "$tmp/game")" </dev/null >"$tmp/out.txt" 2>&1)

log=$tmp/data/logs/varnix-2.log
status=0
for line in "xnet: loopback instance address 127.0.0.2" "xnet: bind 100 to 127.0.0.2:3074" \
            "DbgPrint: sample: system link on 127.0.0.2" "DbgPrint: sample: system link found no peer" "] Exit (0)"; do
  grep -qF -- "$line" "$log" 2>/dev/null || { echo "FAIL: instance 2 lacks: $line"; status=1; }
done
# Every other instance's address received the hellos.
kill -TERM $capture 2>/dev/null
wait $capture
for i in 1 3 4 5 6 7 8; do
  grep -qE "^capture: 127\.0\.0\.$i [1-9]" "$tmp/capture.txt" ||
    { echo "FAIL: instance $i (127.0.0.$i) received no broadcast"; status=1; }
done
grep -q "^capture: 127\.0\.0\.2 " "$tmp/capture.txt" && { echo "FAIL: instance 2 sent to itself"; status=1; }
grep -hE "xnet:|system link" "$log" 2>/dev/null | tr -d '\r'
cat "$tmp/capture.txt"
[ $status = 0 ] || tail -n 20 "$tmp/out.txt"
exit $status

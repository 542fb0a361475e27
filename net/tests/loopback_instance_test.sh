#!/usr/bin/env bash
# The loopback-instance form of system link (--instance N, address
# 127.0.0.N) as far as it works under Wine: in a network namespace of its own
# with a prefix whose wineserver runs there, instance 2 takes 127.0.0.2,
# binds the game's wildcard address there and fans its broadcasts out to the
# other seven instance addresses without an error.
#
# Two instances cannot play each other under Wine: binding the same UDP port
# on 127.0.0.1 and on 127.0.0.2 fails with 10048, and datagrams between
# loopback addresses show the source 127.0.0.1. Play between two copies is
# tested as two PCs (system_link_test.sh).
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
(cd "$sample" && run_in XBE_VERBOSE=1 timeout 60 "$WINE64" ./Varnix.exe --instance 2 \
   --data "$(winpath "$tmp/data")" --game "$(winpath "$tmp/game")" </dev/null >"$tmp/out.txt" 2>&1)

log=$tmp/data/logs/varnix-2.log
status=0
for line in "xnet: loopback instance address 127.0.0.2" "xnet: bind 100 to 127.0.0.2:3074" \
            "DbgPrint: sample: system link on 127.0.0.2" "DbgPrint: sample: system link found no peer" "] Exit (0)"; do
  grep -qF -- "$line" "$log" 2>/dev/null || { echo "FAIL: instance 2 lacks: $line"; status=1; }
done
if grep -q "xnet: send" "$log" 2>/dev/null; then echo "FAIL: a broadcast to the other instances failed"; status=1; fi
grep -hE "xnet:|system link" "$log" 2>/dev/null | tr -d '\r'
[ $status = 0 ] || tail -n 20 "$tmp/out.txt"
exit $status

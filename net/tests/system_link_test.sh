#!/usr/bin/env bash
# The sample title's system link between two PCs: two network namespaces
# joined by a veth pair, each with a Wine prefix of its own whose wineserver
# runs inside that namespace, one Varnix.exe in each, and a third sender in
# a third namespace throwing malformed and foreign datagrams at both while
# they play. The third sender is a stranger from outside the players' subnet,
# with a public address: it must never become a peer. Needs root (ip netns).
#
#   system_link_test.sh <windows build folder> [play|bench]
# Exit 77: skipped (not root, no ip, no prefix). On failure both sides' logs
# are kept in <windows build folder>/net/system_link_logs/<run>.
set -uo pipefail
build=$1
mode=${2:-play}
. "$(dirname "$0")/namespaces.sh"

id=$$
tmp=$(mktemp -d /tmp/varnix-link.XXXXXX)
sample=$build/sample

cleanup() {
  for side in a b c; do stop_prefix_in "vxnet$id-$side" "$tmp/prefix-$side"; done
  for side in a b c l; do ip netns del "vxnet$id-$side" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Three PCs on one LAN: the players at 10.213.0.1 and .2, the third sender at
# 203.0.113.3 outside their subnet, each namespace linked by a veth pair to a
# bridge in a fourth one.
ns_lan=vxnet$id-l
ip netns add "$ns_lan" || exit 1
ip -n "$ns_lan" link add vxbr type bridge
ip -n "$ns_lan" link set vxbr up
n=1
for side in a b c; do
  ns=vxnet$id-$side
  ip netns add "$ns" || exit 1
  ip link add "vx$side$id" type veth peer name "vp$side$id" || exit 1
  ip link set "vx$side$id" netns "$ns"
  ip link set "vp$side$id" netns "$ns_lan"
  ip -n "$ns_lan" link set "vp$side$id" master vxbr
  ip -n "$ns_lan" link set "vp$side$id" up
  [ $side = c ] && address=203.0.113.3/24 || address=10.213.0.$n/24
  ip -n "$ns" addr add "$address" dev "vx$side$id"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "vx$side$id" up
  # A LAN with a gateway: the route to the internet names the own address
  # (and leads the stranger's traffic to the players).
  ip -n "$ns" route add default dev "vx$side$id"
  n=$((n + 1))
done

run_in() {  # side, command...
  local side=$1
  shift
  ip netns exec "vxnet$id-$side" env WINEPREFIX="$tmp/prefix-$side" "$@"
}

for side in a b c; do
  start_prefix_in "vxnet$id-$side" "$tmp/prefix-$side"
  [ $side = c ] || sample_folders "$sample" "$tmp/data-$side" "$tmp/game-$side" "$mode"
done

start_side() {
  local side=$1
  # Wine's own errors go to the side's output, which a failed run keeps: a
  # side that cannot start (its window or display driver) says why there.
  (cd "$sample" && run_in $side XBE_VERBOSE=1 WINEDEBUG=-all,err+all timeout 90 "$WINE64" ./Varnix.exe \
     --data "$(winpath "$tmp/data-$side")" --game "$(winpath "$tmp/game-$side")" \
     </dev/null >"$tmp/out-$side.txt" 2>&1)
}
# Both sides play, the third sender throwing its datagrams at them: it starts
# first, so that its datagrams meet the whole game.
play() {
  noise_pid=
  if [ "$mode" = play ]; then
    run_in c timeout 90 "$WINE64" "$build/net/net_noise_sender.exe" 203.0.113.3 60 10.213.0.1 10.213.0.2 \
      </dev/null >"$tmp/noise.txt" 2>&1 & noise_pid=$!
    for _ in $(seq 100); do grep -q "noise: sending" "$tmp/noise.txt" && break; sleep 0.1; done
  fi
  start=$(date +%s)
  start_side a & pid_a=$!
  start_side b & pid_b=$!
  wait $pid_a; rc_a=$?
  wait $pid_b; rc_b=$?
  [ -n "$noise_pid" ] && kill "$noise_pid" 2>/dev/null && wait "$noise_pid" 2>/dev/null
  echo "system link: both sides ended after $(( $(date +%s) - start )) s (exit $rc_a, $rc_b)"
}
play
# Now and then Wine cannot start a process at all (it finds the place of the
# shared user data taken): that side never ran, and the pair plays once more.
for side in a b; do
  if grep -q "failed to map the shared user data" "$tmp/out-$side.txt"; then
    echo "system link: Wine could not start side $side's process; both sides play once more"
    for again in a b; do
      rm -rf "$tmp/data-$again" "$tmp/game-$again"
      sample_folders "$sample" "$tmp/data-$again" "$tmp/game-$again" "$mode"
    done
    play
    break
  fi
done

log_a=$tmp/data-a/logs/varnix.log
log_b=$tmp/data-b/logs/varnix.log
if [ "$mode" = bench ]; then
  # The same traffic from a plain WinSock program between the same PCs.
  run_in b timeout 60 "$WINE64" "$build/net/net_link_reference.exe" 10.213.0.1 ponger </dev/null >/dev/null 2>&1 &
  run_in a timeout 60 "$WINE64" "$build/net/net_link_reference.exe" 10.213.0.2 pinger </dev/null >"$tmp/ref.txt" 2>&1
  wait
  # 10.213.0.1 is the pinger and the stream's receiver on both sides.
  guest=$(tr -d '\r' <"$log_a")
  host=$(tr -d '\r' <"$tmp/ref.txt")
  rtt() { sed -n 's/.*udp round trip \([0-9]*\) us.*/\1/p' <<<"$1" | head -n1; }
  mbps() { sed -n 's/.*tcp \([0-9]*\) KiB in \([0-9]*\) ms.*/\1 \2/p' <<<"$1" | head -n1 |
             awk '{ if ($2 > 0) printf "%.1f", $1 / 1024 / ($2 / 1000); else print "n/a" }'; }
  echo "net_udp_round_trip_guest: $(rtt "$guest") us"
  echo "net_udp_round_trip_host: $(rtt "$host") us"
  echo "net_tcp_throughput_guest: $(mbps "$guest") MB/s"
  echo "net_tcp_throughput_host: $(mbps "$host") MB/s"
  exit 0
fi

for side in a b; do
  grep -h "DbgPrint: sample: system link" "$tmp/data-$side/logs/varnix.log" 2>/dev/null | tr -d '\r' |
    sed "s/.*DbgPrint: sample: /side $side: /"
done
grep -h "noise:" "$tmp/noise.txt"
status=0
fail() { echo "FAIL: $*"; status=1; }
expect() {  # log, fixed text
  grep -qF -- "$2" "$1" || fail "$(basename "$(dirname "$(dirname "$1")")") lacks: $2"
}
value() {  # log, sed expression printing one value
  sed -n "$2" "$1" | head -n1 | tr -d '\r'
}
for side in a b; do
  log=$tmp/data-$side/logs/varnix.log
  [ -f "$log" ] || { fail "side $side wrote no log"; cat "$tmp/out-$side.txt"; continue; }
  [ $side = a ] && own=10.213.0.1 peer=10.213.0.2 || own=10.213.0.2 peer=10.213.0.1
  expect "$log" "xnet: LAN address $own"
  expect "$log" "DbgPrint: sample: system link on $own"
  expect "$log" "DbgPrint: sample: system link found $peer"
  expect "$log" "DbgPrint: sample: system link sent 300 datagrams"
  expect "$log" "DbgPrint: sample: system link received 300 datagrams from $peer"
  expect "$log" "DbgPrint: sample: system link stream received 32768 bytes"
  expect "$log" "DbgPrint: sample: system link pending receive ended with 995"
  expect "$log" "] Exit (0)"
  ignored=$(value "$log" 's/.*system link ignored \([0-9]*\) foreign.*/\1/p')
  [ "${ignored:-0}" -gt 0 ] || fail "side $side ignored no foreign datagrams (the third sender's)"
  grep -q "xnet: 60000 byte datagram cut to 2048" "$log" || fail "side $side: no cut line for the oversized datagram"
  if grep -qE "has no implementation|Unhandled|crash" "$log"; then fail "side $side: unexpected lines"; fi
  # The stranger's datagrams arrive (and are ignored) but never make it a peer.
  if grep -q "xnet: peer " "$log"; then fail "side $side took a stranger for a peer: $(grep "xnet: peer " "$log")"; fi
done
# What each side received is what the other sent.
for pair in "a b" "b a"; do
  set -- $pair
  la=$tmp/data-$1/logs/varnix.log
  lb=$tmp/data-$2/logs/varnix.log
  got=$(value "$la" 's/.*system link received 300 datagrams from [0-9.]*, sum \([0-9]*\).*/\1/p')
  sent=$(value "$lb" 's/.*system link sent 300 datagrams, sum \([0-9]*\).*/\1/p')
  [ -n "$got" ] && [ "$got" = "$sent" ] || fail "datagrams $2 -> $1: sent sum '$sent', received sum '$got'"
  got=$(value "$la" 's/.*stream received 32768 bytes, sum \([0-9]*\).*/\1/p')
  sent=$(value "$lb" 's/.*stream sent 32768 bytes, sum \([0-9]*\).*/\1/p')
  [ -n "$got" ] && [ "$got" = "$sent" ] || fail "stream $2 -> $1: sent sum '$sent', received sum '$got'"
done
grep -q "noise: sending" "$tmp/noise.txt" || fail "the third sender did not run: $(cat "$tmp/noise.txt")"
if [ $status != 0 ]; then
  kept=$build/net/system_link_logs/$(date +%Y%m%d-%H%M%S)-$id
  mkdir -p "$kept"
  for side in a b; do
    echo "--- side $side log"; grep -v "cut to" "$tmp/data-$side/logs/varnix.log" 2>/dev/null | tail -n 40
    echo "--- side $side output"; tail -n 20 "$tmp/out-$side.txt"
    cp -r "$tmp/data-$side/logs" "$kept/logs-$side" 2>/dev/null
    cp "$tmp/out-$side.txt" "$kept/" 2>/dev/null
  done
  cp "$tmp/noise.txt" "$kept/" 2>/dev/null
  echo "both sides' logs kept in $kept"
fi
exit $status

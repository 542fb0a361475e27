#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest (the cross build's
# emulator). A start that ends with an error within a few milliseconds ended
# before any program could run (a Wine process needs about a tenth of a
# second to reach its program); it was seen once, without a word from Wine,
# and is tried once more, saying so. The program goes with this script: a
# ctest time-out kills only the script.
wine=/usr/lib/wine/wine64
start=$(date +%s%N)
setpriv --pdeathsig KILL "$wine" "$@"
status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
if [ "$status" -ne 0 ] && [ "$elapsed_ms" -lt 50 ]; then
  echo "wine: ${1##*/} ended with $status after $elapsed_ms ms, before it could start; starting it once more" >&2
  exec "$wine" "$@"
fi
exit "$status"

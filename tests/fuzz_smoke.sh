#!/usr/bin/env bash
# Builds the formats' fuzz targets with clang-16 in out/fuzz and runs each for
# a short while on seeds made by the writers. Exits non-zero when a target
# finds a crash (the reproducer is left in out/fuzz/findings).
#
#   tests/fuzz_smoke.sh [SECONDS_PER_TARGET] [extra cmake configure arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
build="$root/out/fuzz"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DVARNIX_FUZZ=ON "$@" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
ninja -C "$build" xbe_fuzz xdvdfs_fuzz formats_fuzz_corpus >/dev/null

rm -rf "$build/corpus" "$build/findings"
mkdir -p "$build/corpus/xbe" "$build/corpus/xdvdfs" "$build/findings"
"$build/kernel/formats_fuzz_corpus" "$build/corpus/xbe" "$build/corpus/xdvdfs"

status=0
for target in xbe xdvdfs; do
  echo "fuzz: ${target}_fuzz for ${seconds} s"
  # Seeds stay read-only: new inputs go to a scratch corpus folder.
  mkdir -p "$build/corpus/$target-new"
  if ! (cd "$build/findings" && "$build/kernel/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -timeout=10 -print_final_stats=1 "$build/corpus/$target-new" "$build/corpus/$target" \
        >"$build/$target.log" 2>&1); then
    echo "fuzz: ${target}_fuzz failed:"
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/$target.log" | sed "s/^/fuzz: $target /"
  fi
done

# The graphics front end: resource headers, declarations, vertex streams and
# rectangle lists as guest memory. It needs no seeds.
ninja -C "$build" gpu_frontend_fuzz >/dev/null
echo "fuzz: gpu_frontend_fuzz for ${seconds} s"
mkdir -p "$build/corpus/gpu_frontend"
if ! (cd "$build/findings" && "$build/gpu/gpu_frontend_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 "$build/corpus/gpu_frontend" >"$build/gpu_frontend.log" 2>&1); then
  echo "fuzz: gpu_frontend_fuzz failed:"
  tail -n 40 "$build/gpu_frontend.log"
  status=1
else
  grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/gpu_frontend.log" | sed "s/^/fuzz: gpu_frontend /"
fi

# The push-buffer walker: random command streams over a guest-memory image.
ninja -C "$build" gpu_walker_fuzz >/dev/null
echo "fuzz: gpu_walker_fuzz for ${seconds} s"
mkdir -p "$build/corpus/gpu_walker"
if ! (cd "$build/findings" && "$build/gpu/gpu_walker_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 "$build/corpus/gpu_walker" >"$build/gpu_walker.log" 2>&1); then
  echo "fuzz: gpu_walker_fuzz failed:"
  tail -n 40 "$build/gpu_walker.log"
  status=1
else
  grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/gpu_walker.log" | sed "s/^/fuzz: gpu_walker /"
fi
exit $status

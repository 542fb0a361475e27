#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 in out/fuzz and runs each for a short
# while, on seeds made by the writers where a target has them. The targets run
# side by side on half the cores, one core each, so that each runs about as
# many inputs as it would alone; each keeps its full time. Exits non-zero when a target finds a crash (the
# reproducer is left in out/fuzz/findings).
#
#   tests/fuzz_smoke.sh [SECONDS_PER_TARGET] [extra cmake configure arguments...]
#   tests/fuzz_smoke.sh build [extra cmake configure arguments...]   (builds only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
build="$root/out/fuzz"
jobs=${VARNIX_JOBS:-$(nproc)}
runs=$(($(nproc) / 2))
[ "$runs" -ge 1 ] || runs=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DVARNIX_FUZZ=ON "$@" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }

# Every target: NAME PATH_IN_OUT_FUZZ, in the order of the report.
targets=(
  xbe kernel/xbe_fuzz
  xdvdfs kernel/xdvdfs_fuzz
  matrix_swizzle tools/dxcompiler/matrix_swizzle_fuzz
  gpu_frontend gpu/gpu_frontend_fuzz
  audio audio/audio_fuzz
  net_receive net/net_receive_fuzz
  gui_data title/gui_data_fuzz
  texture_pack gpu/texture_pack_fuzz
  effects_image audio/effects/effects_image_fuzz
  gpu_walker gpu/gpu_walker_fuzz
  input_script title/input_script_fuzz
  shader_cache gpu/d3d12/shader_cache_fuzz
)
# The seed writers, then every target, in one build.
programs=(formats_fuzz_corpus gui_data_fuzz_seed effects_image_fuzz_corpus)
for ((i = 1; i < ${#targets[@]}; i += 2)); do programs+=("$(basename "${targets[i]}")"); done
ninja -C "$build" -j"$jobs" "${programs[@]}" >"$build.build.log" 2>&1 || { tail -n 60 "$build.build.log"; exit 1; }
[ "$seconds" = build ] && exit 0

rm -rf "$build/corpus" "$build/findings"
mkdir -p "$build/corpus" "$build/findings"
# Seeds stay read-only: new inputs go to a scratch corpus folder per target.
# A target with no seeds folder starts from nothing.

# The XBE and disc-image readers, on seeds from the writers.
mkdir -p "$build/corpus/xbe" "$build/corpus/xdvdfs"
"$build/kernel/formats_fuzz_corpus" "$build/corpus/xbe" "$build/corpus/xdvdfs"

# The shader compiler library's matrix-swizzle rewrite of HLSL sources.
mkdir -p "$build/corpus/matrix_swizzle"
printf 'float4x4 wvp;\nx = dot(ip, wvp._m03_m13_m23_m33 - tm[i]._11_22);\n' >"$build/corpus/matrix_swizzle/seed"

# The graphics front end (resource headers, declarations, vertex streams and
# rectangle lists as guest memory) and the network's receive path (every
# input is a datagram) need no seeds.

# The audio decoder and voice set-up, on a stream voice with two packets of
# 32 frames before the missing page (the set-up's format address names the
# PCM format record after the two voices' 262 bytes of records); and on the
# same voice whose second packet is one byte long and starts one byte before
# the missing page (kind 9, size byte 1), which a read ahead past the first
# packet's last frame would fault on.
mkdir -p "$build/corpus/audio"
audio_seed() {  # the second packet's kind and size bytes
  printf '\0\20\0\0'; head -c 18 /dev/zero; printf '\0\1'; head -c 55 /dev/zero; printf '\2'
  printf '\13\0\100\0'; head -c 13 /dev/zero; printf "$1\100\0"; head -c 13 /dev/zero; head -c 148 /dev/zero
  printf '\1\0\1\0\200\273\0\0\0\167\1\0\2\0\20\0'
}
audio_seed '\13\0' >"$build/corpus/audio/seed"
audio_seed '\11\1' >"$build/corpus/audio/seed_short_packet"

# The GUI data file reader and writer, on a small file from the test-side writer.
mkdir -p "$build/corpus/gui_data" && "$build/title/gui_data_fuzz_seed" "$build/corpus/gui_data/seed"

# Replacement-pack DDS files and pack file names, on a dumped DDS header.
mkdir -p "$build/corpus/texture_pack"
{ printf 'DDS |\0\0\0\7\20\12\0\10\0\0\0\10\0\0\0 \0\0\0\0\0\0\0\1\0\0\0'; head -c 44 /dev/zero
  printf ' \0\0\0\4\0\0\0DXT1'; head -c 40 /dev/zero; head -c 32 /dev/zero | tr '\0' U; } >"$build/corpus/texture_pack/seed"

# Effects images and the effects pass over them, on seeds from the test-side writer.
mkdir -p "$build/corpus/effects_image" && "$build/audio/effects/effects_image_fuzz_corpus" "$build/corpus/effects_image"

# The push-buffer walker over random command streams in a guest-memory image
# needs no seeds.

# Input scripts and live input words, on a small script.
mkdir -p "$build/corpus/input_script"
printf '# seed\n0 1.5 START\n1 2 LS_UP\n0 5 RS_LEFT\n2 3 A\nTURN\n' >"$build/corpus/input_script/seed"

# The Direct3D 12 renderer's shader cache files, on a two-chunk container.
mkdir -p "$build/corpus/shader_cache"
{ printf 'DXBC'; head -c 16 /dev/zero; printf '\1\0\0\0\100\0\0\0\2\0\0\0\50\0\0\0\70\0\0\0'
  printf 'SHEX\10\0\0\0'; head -c 8 /dev/zero; printf 'STAT\0\0\0\0'; } >"$build/corpus/shader_cache/seed"

# run_fuzz NAME TARGET_PATH: runs one target on its seeds, if any, and leaves
# its exit status in out/fuzz/NAME.status.
run_fuzz() {
  local name=$1 path=$2 seeds=() rc=0
  [ -d "$build/corpus/$name" ] && seeds=("$build/corpus/$name")
  mkdir -p "$build/corpus/$name-new"
  (cd "$build/findings" && "$build/$path" -max_total_time="$seconds" -rss_limit_mb=2048 \
     -timeout=10 -print_final_stats=1 "$build/corpus/$name-new" "${seeds[@]}" >"$build/$name.log" 2>&1) || rc=$?
  echo "$rc" >"$build/$name.status"
}

echo "fuzz: ${#programs[@]} programs built; $((${#targets[@]} / 2)) targets for ${seconds} s each, $runs at a time"
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  while [ "$(jobs -rp | wc -l)" -ge "$runs" ]; do wait -n || true; done
  rm -f "$build/${targets[i]}.status"
  run_fuzz "${targets[i]}" "${targets[i + 1]}" &
done
wait

status=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  name=${targets[i]}
  if [ "$(cat "$build/$name.status" 2>/dev/null)" != 0 ]; then
    echo "fuzz: ${name}_fuzz failed:"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/$name.log" | sed "s/^/fuzz: $name /"
  fi
done
exit $status

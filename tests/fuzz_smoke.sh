#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 in out/fuzz and runs each for a short
# while, on seeds made by the writers where a target has them. Exits non-zero
# when a target finds a crash (the reproducer is left in out/fuzz/findings).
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

rm -rf "$build/corpus" "$build/findings"
mkdir -p "$build/corpus" "$build/findings"
status=0

# run_fuzz NAME TARGET_PATH [SEED_FOLDER]: builds out/fuzz/TARGET_PATH and runs
# it. Seeds stay read-only: new inputs go to a scratch corpus folder.
run_fuzz() {
  local name=$1 path=$2 seeds=${3:-}
  ninja -C "$build" "$(basename "$path")" >/dev/null
  mkdir -p "$build/corpus/$name-new"
  echo "fuzz: ${name}_fuzz for ${seconds} s"
  if ! (cd "$build/findings" && "$build/$path" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -timeout=10 -print_final_stats=1 "$build/corpus/$name-new" ${seeds:+"$seeds"} \
        >"$build/$name.log" 2>&1); then
    echo "fuzz: ${name}_fuzz failed:"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/$name.log" | sed "s/^/fuzz: $name /"
  fi
}

# The XBE and disc-image readers, on seeds from the writers.
ninja -C "$build" formats_fuzz_corpus >/dev/null
mkdir -p "$build/corpus/xbe" "$build/corpus/xdvdfs"
"$build/kernel/formats_fuzz_corpus" "$build/corpus/xbe" "$build/corpus/xdvdfs"
run_fuzz xbe kernel/xbe_fuzz "$build/corpus/xbe"
run_fuzz xdvdfs kernel/xdvdfs_fuzz "$build/corpus/xdvdfs"

# The shader compiler library's matrix-swizzle rewrite of HLSL sources.
mkdir -p "$build/corpus/matrix_swizzle"
printf 'float4x4 wvp;\nx = dot(ip, wvp._m03_m13_m23_m33 - tm[i]._11_22);\n' >"$build/corpus/matrix_swizzle/seed"
run_fuzz matrix_swizzle tools/dxcompiler/matrix_swizzle_fuzz "$build/corpus/matrix_swizzle"

# The graphics front end: resource headers, declarations, vertex streams and
# rectangle lists as guest memory. It needs no seeds.
run_fuzz gpu_frontend gpu/gpu_frontend_fuzz

# The audio decoder and voice set-up, from nothing.
run_fuzz audio audio/audio_fuzz

# The network's receive path: no seeds needed, every input is a datagram.
run_fuzz net_receive net/net_receive_fuzz

# The GUI data file reader and writer, on a small file from the test-side writer.
ninja -C "$build" gui_data_fuzz_seed >/dev/null
mkdir -p "$build/corpus/gui_data" && "$build/title/gui_data_fuzz_seed" "$build/corpus/gui_data/seed"
run_fuzz gui_data title/gui_data_fuzz "$build/corpus/gui_data"

# Replacement-pack DDS files and pack file names, on a dumped DDS header.
mkdir -p "$build/corpus/texture_pack"
{ printf 'DDS |\0\0\0\7\20\12\0\10\0\0\0\10\0\0\0 \0\0\0\0\0\0\0\1\0\0\0'; head -c 44 /dev/zero
  printf ' \0\0\0\4\0\0\0DXT1'; head -c 40 /dev/zero; head -c 32 /dev/zero | tr '\0' U; } >"$build/corpus/texture_pack/seed"
run_fuzz texture_pack gpu/texture_pack_fuzz "$build/corpus/texture_pack"

# Effects images and the effects pass over them, on seeds from the test-side writer.
ninja -C "$build" effects_image_fuzz_corpus >/dev/null && mkdir -p "$build/corpus/effects_image" &&
  "$build/audio/effects/effects_image_fuzz_corpus" "$build/corpus/effects_image"
run_fuzz effects_image audio/effects/effects_image_fuzz "$build/corpus/effects_image"

# The push-buffer walker over random command streams in a guest-memory image.
run_fuzz gpu_walker gpu/gpu_walker_fuzz

# Input scripts and live input words, on a small script.
mkdir -p "$build/corpus/input_script"
printf '# seed\n0 1.5 START\n1 2 LS_UP\n0 5 RS_LEFT\n2 3 A\nTURN\n' >"$build/corpus/input_script/seed"
run_fuzz input_script title/input_script_fuzz "$build/corpus/input_script"
# The Direct3D 12 renderer's shader cache files, on a two-chunk container.
mkdir -p "$build/corpus/shader_cache"
{ printf 'DXBC'; head -c 16 /dev/zero; printf '\1\0\0\0\100\0\0\0\2\0\0\0\50\0\0\0\70\0\0\0'
  printf 'SHEX\10\0\0\0'; head -c 8 /dev/zero; printf 'STAT\0\0\0\0'; } >"$build/corpus/shader_cache/seed"
run_fuzz shader_cache gpu/d3d12/shader_cache_fuzz "$build/corpus/shader_cache"

exit $status

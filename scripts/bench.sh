#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints "name: value unit" lines, every
# figure beside its reference measured in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
"$here/setup.sh"
"$here/build.sh" windows
"$here/build.sh" bench
. "$here/wine.sh"
wine_up
# Every bench runs even when one before it failed; those that failed are
# named at the end, and the script then exits non-zero.
failed=()
# run NAME COMMAND [ARGUMENTS...]
run() {
  local name=$1 rc=0
  shift
  "$@" || rc=$?
  if [ "$rc" != 0 ]; then
    echo "bench: $name failed (exit $rc)" >&2
    failed+=("$name")
  fi
}
# wine_in FOLDER [VARIABLE=VALUE...] PROGRAM [ARGUMENTS...]: a Windows bench
# under Wine in its folder, for at most ten minutes.
wine_in() {
  local folder=$1 variables=()
  shift
  while [[ $1 == *=* ]]; do
    variables+=("$1")
    shift
  done
  (cd "$folder" && env "${variables[@]}" timeout 600 "$WINE64" "./$1" "${@:2}")
}
# Windows benchmarks under Wine: those that load the sample game-code library
# run as Varnix.exe, each in a folder of its own.
w="$VARNIX_OUT/windows"
for b in tests/bench/Varnix.exe tests/boot_bench/Varnix.exe tests/kernel_objects/bench/Varnix.exe \
         tests/files/bench/Varnix.exe prepare/tests/prepare_bench.exe gpu/vulkan/bench/vulkan_bench.exe \
         gpu/vulkan/bench/vulkan_draw_bench.exe gpu/vulkan/bench/memory_wait_bench.exe gpu/d3d12/bench/d3d12_bench.exe tests/input/bench/Varnix.exe \
         tests/gpu_bench/Varnix.exe; do
  run "$b" wine_in "$(dirname "$w/$b")" "$(basename "$b")"
done
# What the render thread gives the game: the sample scene on Vulkan, wrapped beside direct.
run tests/render_thread_bench wine_in "$w/tests/render_thread_bench" Varnix.exe
run texture_pack_bench wine_in "$w/gpu/tests" texture_pack_bench.exe
# Direct3D 12 Present with FSR 1 beside without, offscreen on the test d3d12.dll.
run d3d12_present_bench wine_in "$w/gpu/d3d12/bench" "WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d;d3d12,d3dcompiler_47=n" \
  VKD3D_DISABLE_EXTENSIONS=VK_KHR_push_descriptor d3d12_present_bench.exe
# The Direct3D 11 renderer beside the Vulkan renderer (Wine's d3d11 on its Vulkan renderer).
run d3d11_bench wine_in "$w/gpu/d3d11/bench" WINE_D3D_CONFIG=renderer=vulkan d3d11_bench.exe
# The sample-like scene on Direct3D 12 (Wine's own d3d12), Vulkan and Direct3D 11 in one run.
run d3d12_scene_bench wine_in "$w/gpu/d3d12/bench" WINEDLLOVERRIDES=d3dcompiler_47=n WINE_D3D_CONFIG=renderer=vulkan \
  d3d12_scene_bench.exe
# System link between two PCs in network namespaces (needs root): the guest's
# UDP round trip and TCP stream beside a plain WinSock program's.
bash "$VARNIX_ROOT/net/tests/system_link_test.sh" "$w" bench || true
while read -r b; do run "$(basename "$b")" "$b" </dev/null; done < <(find "$VARNIX_OUT/bench" -type f -name '*_bench' -perm -u+x | sort)
# HLSL to SPIR-V: our library under Wine, then glslang's own command line
# (Debian 12's glslangValidator, natively) on the same texts as reference.
texts=$(mktemp -d)
run hlsl_to_spirv_bench wine_in "$w/gpu/shaders/bench" hlsl_to_spirv_bench.exe "$(winepath_of "$texts")"
for f in "$texts"/*; do
  [ -e "$f" ] || continue
  t0=$(date +%s%N)
  glslangValidator -D -V -e main -S "${f##*.}" --target-env vulkan1.1 --shift-UBO-binding 0 \
    --shift-texture-binding 4 --shift-sampler-binding 8 -o /dev/null "$f" >/dev/null 2>&1 || true
  echo $(( ($(date +%s%N) - t0) / 1000 ))
done | sort -n | awk '{ t[NR] = $1 } END { if (NR) {
  printf "hlsl_to_spirv_reference_glslangValidator_median: %.2f ms\n", t[int((NR + 1) / 2)] / 1000
  printf "hlsl_to_spirv_reference_glslangValidator_worst: %.2f ms\n", t[NR] / 1000 } }'
rm -rf "$texts"
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: ${#failed[@]} failed: ${failed[*]}" >&2
  exit 1
fi

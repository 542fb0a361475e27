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
# Windows benchmarks under Wine: those that load the sample game-code library
# run as Varnix.exe, each in a folder of its own.
w="$VARNIX_OUT/windows"
for b in tests/bench/Varnix.exe tests/boot_bench/Varnix.exe tests/kernel_objects/bench/Varnix.exe \
         tests/files/bench/Varnix.exe prepare/tests/prepare_bench.exe gpu/vulkan/bench/vulkan_bench.exe \
         gpu/vulkan/bench/vulkan_draw_bench.exe gpu/d3d12/bench/d3d12_bench.exe; do
  (cd "$(dirname "$w/$b")" && timeout 600 "$WINE64" "./$(basename "$b")")
done
(cd "$w/tests/input/bench" && timeout 600 "$WINE64" ./Varnix.exe)
(cd "$w/tests/gpu_bench" && timeout 600 "$WINE64" ./Varnix.exe)
# What the render thread gives the game: the sample scene on Vulkan, wrapped beside direct.
(cd "$w/tests/render_thread_bench" && timeout 600 "$WINE64" ./Varnix.exe)
(cd "$w/gpu/tests" && timeout 600 "$WINE64" ./texture_pack_bench.exe)
# Direct3D 12 Present with FSR 1 beside without, offscreen on the test d3d12.dll.
(cd "$w/gpu/d3d12/bench" && WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;d3d12,d3dcompiler_47=n" \
  VKD3D_DISABLE_EXTENSIONS=VK_KHR_push_descriptor timeout 600 "$WINE64" ./d3d12_present_bench.exe)
# The Direct3D 11 renderer beside the Vulkan renderer (Wine's d3d11 on its Vulkan renderer).
(cd "$w/gpu/d3d11/bench" && WINE_D3D_CONFIG=renderer=vulkan timeout 600 "$WINE64" ./d3d11_bench.exe)
# The sample-like scene on Direct3D 12 (Wine's own d3d12), Vulkan and Direct3D 11 in one run.
(cd "$w/gpu/d3d12/bench" && WINEDLLOVERRIDES="d3dcompiler_47=n" WINE_D3D_CONFIG=renderer=vulkan \
  timeout 600 "$WINE64" ./d3d12_scene_bench.exe)
# System link between two PCs in network namespaces (needs root): the guest's
# UDP round trip and TCP stream beside a plain WinSock program's.
bash "$VARNIX_ROOT/net/tests/system_link_test.sh" "$w" bench || true
find "$VARNIX_OUT/bench" -type f -name '*_bench' -perm -u+x | sort | while read -r b; do "$b"; done
# HLSL to SPIR-V: our library under Wine, then glslang's own command line
# (Debian 12's glslangValidator, natively) on the same texts as reference.
texts=$(mktemp -d)
(cd "$w/gpu/shaders/bench" && timeout 600 "$WINE64" ./hlsl_to_spirv_bench.exe "$(winepath_of "$texts")")
for f in "$texts"/*; do
  t0=$(date +%s%N)
  glslangValidator -D -V -e main -S "${f##*.}" --target-env vulkan1.1 --shift-UBO-binding 0 \
    --shift-texture-binding 4 --shift-sampler-binding 8 -o /dev/null "$f" >/dev/null 2>&1 || true
  echo $(( ($(date +%s%N) - t0) / 1000 ))
done | sort -n | awk '{ t[NR] = $1 } END { if (NR) {
  printf "hlsl_to_spirv_reference_glslangValidator_median: %.2f ms\n", t[int((NR + 1) / 2)] / 1000
  printf "hlsl_to_spirv_reference_glslangValidator_worst: %.2f ms\n", t[NR] / 1000 } }'
rm -rf "$texts"
exit 0

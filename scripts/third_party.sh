#!/usr/bin/env bash
# Builds the third-party sources that Debian 12 does not ship for Windows.
# Sources come from Debian 13's source packages through a private apt state,
# so the machine's own apt configuration is left alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"

apt_state="$VARNIX_THIRD_PARTY/apt"
fetch_source() { # package version destination
  local pkg=$1 ver=$2 dest=$3
  [ -d "$dest" ] && return 0
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$apt_state/etc"
  echo "deb-src http://deb.debian.org/debian trixie main" > "$apt_state/etc/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt_state/etc/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
              -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache" -o Debug::NoLocking=1
              -o APT::Sandbox::User=root)
  [ -n "$(ls "$apt_state/lists" 2>/dev/null | grep -i sources)" ] || apt-get "${opts[@]}" update -q
  local work; work=$(mktemp -d "$VARNIX_THIRD_PARTY/src-XXXXXX")
  (cd "$work" && apt-get "${opts[@]}" source --download-only "$pkg=$ver" >/dev/null)
  (cd "$work" && dpkg-source --skip-patches -x ./*.dsc src >/dev/null 2>&1)
  mkdir -p "$(dirname "$dest")"
  mv "$work/src" "$dest"
  rm -rf "$work"
}

# Vulkan headers for the Windows build: only Debian's two Vulkan folders, never
# all of /usr/include, which would shadow mingw's own headers.
vk_include="$VARNIX_THIRD_PARTY/vulkan-include"
if [ ! -e "$vk_include/vulkan" ]; then
  mkdir -p "$vk_include"
  ln -sfn /usr/include/vulkan "$vk_include/vulkan"
  ln -sfn /usr/include/vk_video "$vk_include/vk_video"
fi

# The builds below run side by side once every source is here; each gets a
# share of the cores (see the weights at the end) and runs at most that many
# compilers at once.
share() { # weight: this build's number of parallel jobs
  local n=$(( $(nproc) * $1 / total_weight ))
  echo $(( n > 0 ? n : 1 ))
}
bounded() { # jobs: waits until fewer than that many compilers of this build run
  while [ "$(jobs -rp | wc -l)" -ge "$1" ]; do wait -n; done
}
wait_all() { # waits for every job of this shell, failing if one failed
  local p
  for p in $(jobs -p); do wait "$p"; done
}

# Dear ImGui with its Win32, Direct3D 11, Direct3D 12 and Vulkan back ends.
imgui_dir="$VARNIX_THIRD_PARTY/imgui-$IMGUI_VERSION"
build_imgui() { # jobs
  local s="$imgui_dir/src" f
  mkdir -p "$imgui_dir/obj" "$imgui_dir/lib" "$imgui_dir/include"
  local srcs=("$s/imgui.cpp" "$s/imgui_draw.cpp" "$s/imgui_tables.cpp" "$s/imgui_widgets.cpp" "$s/imgui_demo.cpp"
              "$s/backends/imgui_impl_win32.cpp" "$s/backends/imgui_impl_dx11.cpp"
              "$s/backends/imgui_impl_dx12.cpp" "$s/backends/imgui_impl_vulkan.cpp")
  for f in "${srcs[@]}"; do
    bounded "$1"
    x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -gdwarf-4 -c "$f" -o "$imgui_dir/obj/$(basename "$f" .cpp).o" \
      -I"$s" -I"$s/backends" -isystem "$vk_include" \
      -DVK_USE_PLATFORM_WIN32_KHR -DIMGUI_IMPL_VULKAN_NO_PROTOTYPES \
      '-DPFN_D3D12_SERIALIZE_ROOT_SIGNATURE=decltype(&D3D12SerializeRootSignature)' &
  done
  wait_all
  rm -f "$imgui_dir/lib/libimgui.a"
  x86_64-w64-mingw32-ar rcs "$imgui_dir/lib/libimgui.a" "$imgui_dir"/obj/*.o
  cp "$s"/imgui.h "$s"/imconfig.h "$s"/imgui_internal.h "$s"/imstb_*.h "$imgui_dir/include/"
  cp "$s"/backends/imgui_impl_win32.h "$s"/backends/imgui_impl_dx11.h "$s"/backends/imgui_impl_dx12.h \
     "$s"/backends/imgui_impl_vulkan.h "$imgui_dir/include/"
}

# glslang (HLSL front end) and SPIRV-Tools (legalisation and validator) for
# our dxcompiler.dll: static libraries only, no tools or tests, the two built
# side by side. glslang is unpacked without Debian's patches (one makes
# SPIRV-Tools a pkg-config dependency, which a cross build cannot meet) and
# built without its optimiser; the library runs the legalisation itself.
GLSLANG_VERSION=15.1.0
SPIRV_TOOLS_VERSION=2025.1-rc1
SPIRV_HEADERS_VERSION=1.6.1+1.4.309.0
cross_cmake() { # source build install [cmake options...]
  local src=$1 build=$2 install=$3; shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$VARNIX_ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$install" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
}
# The mirror serves the upstream tarballs of spirv-headers and spirv-tools but
# not their .dsc files; apt still checks each tarball's digest against the
# signed index, and these two carry no patch we would apply anyway.
fetch_orig() { # package version destination
  local pkg=$1 ver=$2 dest=$3
  [ -d "$dest" ] && return 0
  local opts=(-o "Dir::Etc::SourceList=$apt_state/etc/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
              -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache" -o Debug::NoLocking=1
              -o APT::Sandbox::User=root)
  local work; work=$(mktemp -d "$VARNIX_THIRD_PARTY/src-XXXXXX")
  (cd "$work" && apt-get "${opts[@]}" source --download-only "$pkg=$ver" >/dev/null 2>&1) || true
  local orig; orig=$(ls "$work"/*.orig.tar.* 2>/dev/null | head -1)
  [ -n "$orig" ] || { echo "setup: could not fetch the source of $pkg $ver" >&2; rm -rf "$work"; return 1; }
  mkdir "$work/src"
  tar -xf "$orig" -C "$work/src" --strip-components=1
  mkdir -p "$(dirname "$dest")"
  mv "$work/src" "$dest"
  rm -rf "$work"
}
spirv_headers_dir="$VARNIX_THIRD_PARTY/spirv-headers-$SPIRV_HEADERS_VERSION"
spirv_tools_dir="$VARNIX_THIRD_PARTY/spirv-tools-$SPIRV_TOOLS_VERSION"
glslang_dir="$VARNIX_THIRD_PARTY/glslang-$GLSLANG_VERSION"

build_spirv_tools() {
  cross_cmake "$spirv_tools_dir/src" "$spirv_tools_dir/build" "$spirv_tools_dir/install" \
    -DSPIRV-Headers_SOURCE_DIR="$spirv_headers_dir/src" -DSPIRV_SKIP_TESTS=ON -DSPIRV_SKIP_EXECUTABLES=ON \
    -DSPIRV_WERROR=OFF -DSPIRV_TOOLS_BUILD_STATIC=ON
  cmake --build "$spirv_tools_dir/build" --target SPIRV-Tools-static SPIRV-Tools-opt -- -j"$1" >/dev/null
  mkdir -p "$spirv_tools_dir/install/lib" "$spirv_tools_dir/install/include"
  cp -r "$spirv_tools_dir/src/include/spirv-tools" "$spirv_tools_dir/install/include/"
  cp "$spirv_tools_dir/build/source/libSPIRV-Tools.a" "$spirv_tools_dir/build/source/opt/libSPIRV-Tools-opt.a" \
     "$spirv_tools_dir/install/lib/"
}

build_glslang() {
  cross_cmake "$glslang_dir/src" "$glslang_dir/build" "$glslang_dir/install" \
    -DENABLE_OPT=OFF -DENABLE_HLSL=ON -DENABLE_GLSLANG_BINARIES=OFF -DENABLE_SPVREMAPPER=OFF \
    -DGLSLANG_TESTS=OFF -DGLSLANG_ENABLE_INSTALL=ON -DENABLE_PCH=OFF
  cmake --build "$glslang_dir/build" -- -j"$1" >/dev/null
  cmake --install "$glslang_dir/build" >/dev/null
}

# SDL3, static and gamepad-only: joystick, haptic and HIDAPI on; video, audio,
# GPU, render, camera, dialog, power and sensor off (Debian's repack lacks the
# Direct3D headers that render and GPU would need).
sdl3_version=3.2.10
sdl3_dir="$VARNIX_THIRD_PARTY/sdl3-$sdl3_version"
build_sdl3() { # jobs
  cmake -S "$sdl3_dir/src" -B "$sdl3_dir/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$VARNIX_ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$sdl3_dir" -DCMAKE_C_FLAGS="-gdwarf-4" \
    -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST_LIBRARY=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF \
    -DSDL_VIDEO=OFF -DSDL_AUDIO=OFF -DSDL_GPU=OFF -DSDL_RENDER=OFF -DSDL_CAMERA=OFF -DSDL_DIALOG=OFF \
    -DSDL_POWER=OFF -DSDL_SENSOR=OFF -DSDL_JOYSTICK=ON -DSDL_HAPTIC=ON -DSDL_HIDAPI=ON >/dev/null
  cmake --build "$sdl3_dir/build" -j"$1" >/dev/null
  cmake --install "$sdl3_dir/build" >/dev/null
}

# vkd3d 1.14's HLSL compiler (vkd3d-shader), from the copy bundled in Debian
# 13's wine 10.0 source (Debian's own vkd3d package is far older). It is the
# base of our test d3dcompiler_47.dll: Wine 8's own compiler cannot compile the
# generated shaders. Layout for other builds to link against:
#   vkd3d-1.14/lib/libvkd3d-shader.a (with vkd3d-common),
#   vkd3d-1.14/include/{vkd3d_shader.h,vkd3d_types.h,private/,wine/}.
# Compiled as C with mingw; windows.h, d3dx9shader.h and vulkan.h are included
# first (vkd3d's NONAMELESSUNION otherwise breaks mingw's d3dx9math.inl, and
# blob.c needs the Vulkan types).
vkd3d_dir="$VARNIX_THIRD_PARTY/vkd3d-1.14"
build_vkd3d_shader() { # jobs
  local w="$vkd3d_dir/wine-src" v="$vkd3d_dir/wine-src/libs/vkd3d"
  local gen="$vkd3d_dir/gen" obj="$vkd3d_dir/obj-shader"
  mkdir -p "$gen" "$obj" "$vkd3d_dir/lib" "$vkd3d_dir/include/wine"
  local s=$v/libs/vkd3d-shader
  bison -d -o "$gen/hlsl.tab.c" "$s/hlsl.y"
  flex -o "$gen/hlsl.yy.c" "$s/hlsl.l"
  bison -d -o "$gen/preproc.tab.c" "$s/preproc.y"
  flex -o "$gen/preproc.yy.c" "$s/preproc.l"
  cp "$w/include/wine/list.h" "$w/include/wine/rbtree.h" "$vkd3d_dir/include/wine/"
  local srcs=("$v"/libs/vkd3d-common/{blob,debug,error,memory,utf8}.c "$s"/*.c "$gen"/*.c) f
  for f in "${srcs[@]}"; do
    bounded "$1"
    x86_64-w64-mingw32-gcc-posix -O2 -std=gnu11 -w -c "$f" -o "$obj/$(basename "$f" .c).o" \
      -DLIBVKD3D_SHADER_SOURCE -DVKD3D_NO_VULKAN_H -DWINE_NO_NAMELESS_EXTENSION \
      -include windows.h -include d3dx9shader.h -include vulkan/vulkan.h -isystem "$vk_include" \
      -I"$vkd3d_dir/include" -I"$v" -I"$v/include" -I"$v/include/private" -I"$s" -I"$gen" &
  done
  wait_all
  rm -f "$vkd3d_dir/lib/libvkd3d-shader.a"
  x86_64-w64-mingw32-ar rcs "$vkd3d_dir/lib/libvkd3d-shader.a" "$obj"/*.o
  cp "$v/include/vkd3d_shader.h" "$v/include/vkd3d_types.h" "$vkd3d_dir/include/"
  cp -r "$v/include/private" "$vkd3d_dir/include/"
}

# vkd3d 1.14's Direct3D 12 on Vulkan (libs/vkd3d) from the same wine source,
# for our test d3d12.dll (tools/d3d12): Wine 8's own d3d12 reads descriptor
# tables as zero and crashes on occlusion queries. mingw-w64 10's d3d12.h is
# too old for vkd3d 1.14, so the Direct3D 12 headers and interface ids are
# generated from Wine 10's .idl files with widl. Layout:
#   vkd3d-d3d12-1.14/lib/{libvkd3d.a,libvkd3d-guids.a}, vkd3d-d3d12-1.14/include/.
build_vkd3d_d3d12() { # jobs
  local d="$VARNIX_THIRD_PARTY/vkd3d-d3d12-1.14" w="$vkd3d_dir/wine-src" v="$vkd3d_dir/wine-src/libs/vkd3d"
  mkdir -p "$d/include" "$d/obj" "$d/lib"
  local i f
  for i in d3dcommon dxgicommon dxgiformat d3d12 d3d12shader d3d12sdklayers; do
    x86_64-w64-mingw32-widl -I"$w/include" -I/usr/x86_64-w64-mingw32/include -h -o "$d/include/$i.h" "$w/include/$i.idl"
    x86_64-w64-mingw32-widl -I"$w/include" -I/usr/x86_64-w64-mingw32/include -u -o "$d/obj/${i}_i.c" "$w/include/$i.idl"
  done
  # vkd3d names the unions of the headers' structures "u".
  sed -i 's/__C89_NAMELESSUNIONNAME/DUMMYUNIONNAME/g' "$d"/include/*.h
  cp "$v/include/vkd3d.h" "$d/include/"
  for f in "$v"/libs/vkd3d/*.c "$d"/obj/*_i.c; do
    bounded "$1"
    x86_64-w64-mingw32-gcc-posix -O2 -std=gnu11 -w -c "$f" -o "$d/obj/$(basename "$f" .c).o" \
      -DLIBVKD3D_SOURCE -DVKD3D_NO_VULKAN_H -DWINE_NO_NAMELESS_EXTENSION -DNONAMELESSUNION \
      -I"$d/include" -include windows.h -include vulkan/vulkan.h -isystem "$vk_include" \
      -I"$v" -I"$vkd3d_dir/include" -I"$v/include" -I"$v/include/private" -I"$v/libs/vkd3d" &
  done
  wait_all
  rm -f "$d/lib/libvkd3d.a" "$d/lib/libvkd3d-guids.a"
  x86_64-w64-mingw32-ar rcs "$d/lib/libvkd3d.a" "$d"/obj/{cache,command,device,resource,state,utils,vkd3d_main}.o
  x86_64-w64-mingw32-ar rcs "$d/lib/libvkd3d-guids.a" "$d"/obj/*_i.o
}

# Sources first, one after the other (they share apt's state), then the builds
# that are missing, side by side, each with a share of the cores weighted by
# its rough processor time (SPIRV-Tools is the longest by far).
vkd3d_d3d12_dir="$VARNIX_THIRD_PARTY/vkd3d-d3d12-1.14"
todo=()
if [ ! -f "$imgui_dir/lib/libimgui.a" ]; then
  mkdir -p "$VARNIX_THIRD_PARTY"
  fetch_source imgui "$IMGUI_VERSION+ds-1" "$imgui_dir/src"
  todo+=("imgui 1 Dear ImGui $IMGUI_VERSION")
fi
if [ ! -f "$spirv_tools_dir/install/lib/libSPIRV-Tools-opt.a" ]; then
  fetch_orig spirv-headers "$SPIRV_HEADERS_VERSION-1" "$spirv_headers_dir/src"
  fetch_orig spirv-tools "${SPIRV_TOOLS_VERSION/-/\~}-1" "$spirv_tools_dir/src"
  todo+=("spirv_tools 6 SPIRV-Tools $SPIRV_TOOLS_VERSION")
fi
if [ ! -f "$glslang_dir/install/lib/libglslang.a" ]; then
  fetch_source glslang "$GLSLANG_VERSION+1.4.309.0-1" "$glslang_dir/src"
  todo+=("glslang 3 glslang $GLSLANG_VERSION")
fi
if [ ! -f "$sdl3_dir/lib/libSDL3.a" ]; then
  mkdir -p "$VARNIX_THIRD_PARTY"
  fetch_source libsdl3 "$sdl3_version+ds-1" "$sdl3_dir/src"
  todo+=("sdl3 1 SDL3 $sdl3_version (gamepads only)")
fi
if [ ! -f "$vkd3d_dir/lib/libvkd3d-shader.a" ] || [ ! -f "$vkd3d_d3d12_dir/lib/libvkd3d-guids.a" ]; then
  fetch_source wine 10.0~repack-6 "$vkd3d_dir/wine-src"
  todo+=("vkd3d 1 vkd3d 1.14 (test HLSL compiler and d3d12.dll)")
fi
# The Direct3D 12 library takes the headers the shader library installs.
build_vkd3d() { # jobs
  [ -f "$vkd3d_dir/lib/libvkd3d-shader.a" ] || build_vkd3d_shader "$1"
  [ -f "$vkd3d_d3d12_dir/lib/libvkd3d-guids.a" ] || build_vkd3d_d3d12 "$1"
}

total_weight=0
for t in "${todo[@]}"; do set -- $t; total_weight=$((total_weight + $2)); done
builds=()
for t in "${todo[@]}"; do
  set -- $t
  name=$1 jobs=$(share "$2"); shift 2
  echo "setup: building $* for Windows ($jobs jobs)"
  "build_$name" "$jobs" &
  builds+=($!)
done
for p in "${builds[@]}"; do wait "$p"; done

#!/usr/bin/env bash
# Installs what the build and the test bench need, then builds the third-party
# sources that must be compiled for Windows. Idempotent: a second run changes
# nothing and takes a few seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 xvfb xauth x11-utils imagemagick mesa-vulkan-drivers libvulkan-dev
  clang-16 lld-16 llvm-16 libtomlplusplus-dev googletest cmake ninja-build g++ make
  glslang-tools spirv-tools libclang-rt-16-dev openssl
  dpkg-dev ca-certificates xz-utils
  vulkan-validationlayers
  python3
  pulseaudio pulseaudio-utils sox
  iproute2
  flex bison
  mingw-w64-tools
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$here/third_party.sh"

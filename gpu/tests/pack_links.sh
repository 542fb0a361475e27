#!/bin/sh
# Makes the texture-pack link test's folder (see texture_pack_index_test.cpp)
# from the Linux side, for the Windows build's run under Wine, where no
# program can make a link.
set -e
base=$1
pack=$base/textures/replacement
rm -rf "$base"
mkdir -p "$base/elsewhere" "$pack"
echo outside > "$base/secret.txt"
echo x > "$base/elsewhere/0000000000000005.dds"
echo x > "$pack/real_0000000000000003.dds"
ln -s "$base/secret.txt" "$pack/0000000000000004.dds"
ln -s "$base/elsewhere" "$pack/linked_folder"
ln -s "$pack/real_0000000000000003.dds" "$pack/0000000000000006.png"

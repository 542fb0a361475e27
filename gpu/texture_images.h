#pragma once
// Image files through the Windows Imaging Component, for texture dumps and
// pack images. Called on the dumper's worker thread only, which has COM
// initialised for itself; the WIC factory is made once and kept.
#include <cstdint>
#include <filesystem>

#include "gpu/texture_pack_files.h"

namespace gpu::texturedumper {

// Writes level 0 of the image as a 32-bit BGRA PNG. A block-compressed level
// is decoded through WIC's DDS decoder first. Returns the failing status, or
// 0 (S_OK) when the file was written.
long WritePng(const std::filesystem::path& path, const Image& image);

// Reads any image WIC can decode as one 32-bit BGRA level (format 87). False
// for a file WIC cannot read or an image with a side of 0 or above
// MaxImageSide.
bool ReadImageFile(const std::filesystem::path& path, Image& out);

}  // namespace gpu::texturedumper

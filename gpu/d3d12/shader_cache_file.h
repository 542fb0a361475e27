#pragma once
// The Direct3D 12 renderer's disk cache of compiled shaders: one file per
// compile key in the "shadercache" folder, holding the compiler's DXBC
// container byte for byte. Files in that folder are outside input: each is
// checked whole before its bytes reach the device.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace gpu {

// The compile key of a text: Hash64 of the source seeded with Hash64 of the
// entry name seeded with Hash64 of the profile name seeded with HashSeed.
uint64_t ShaderCompileKey(const std::string& source, const char* entry, const char* profile);

// XORed into the key for the file name ("VARNIXSC"): stays the same between
// runs, or the existing files are no longer found.
inline constexpr uint64_t ShaderCacheTag = 0x435358494E524156ull;
// "%016llX.cso" of key ^ tag.
std::string ShaderCacheFileName(uint64_t key);
// The key's file below the given cache folder: <folder>/shadercache/<name>.
std::filesystem::path ShaderCachePathIn(const std::filesystem::path& cacheFolder, uint64_t key);

// Whether the bytes are a whole DXBC container: the magic, a header whose
// total size equals the byte count, and a chunk table whose every chunk lies
// inside the container.
bool ValidShaderContainer(const uint8_t* data, size_t size);

enum class CacheRead { Missing, Damaged, Valid };
// Reads and checks a cache file; `bytes` holds it only when Valid.
CacheRead ReadShaderCacheFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes);

// Writes the bytes through a temporary name of this writer's own beside the
// file, checking every write and the close, then renames it over the file;
// on any failure the temporary file is removed and false returned. Missing
// folders are created.
bool WriteShaderCacheFile(const std::filesystem::path& path, const void* data, size_t size);

// Removes a cache file: one whose contents the device refused. False when
// the file is still there (a missing file is no failure).
bool RemoveShaderCacheFile(const std::filesystem::path& path);

}  // namespace gpu

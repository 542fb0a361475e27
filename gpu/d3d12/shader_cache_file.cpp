/*
 * Stores compiled shaders as files named by a hash of what they were compiled from, and reads them
 * back only if their container structure holds together. A key becomes a file name, then a path;
 * reading loads the whole file and passes it through ValidShaderContainer before handing it out.
 * Writing goes to a temporary file that is renamed at the end. Failures come back as return
 * values, so a caller can treat the cache as optional.
 */
#include "gpu/d3d12/shader_cache_file.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "gpu/hash64.h"

namespace gpu {
namespace {

constexpr size_t ContainerHeader = 32;  // magic, checksum (16), version, total size, chunk count
constexpr size_t ChunkHeader = 8;       // fourcc, size

std::FILE* OpenFile(const std::filesystem::path& path, bool write) {
#ifdef _WIN32
  return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
  return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

// Built byte by byte, so it needs no alignment and reads little-endian on any host.
uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A name no other writer (thread or process) uses at the same time.
std::string TemporarySuffix() {
  // Drawn once per process to tell processes apart; the counter below tells apart the writes
  // within one.
  static const uint64_t process = [] {
    std::random_device device;
    return (uint64_t(device()) << 32) ^ device();
  }();
  static std::atomic<uint64_t> counter{0};
  char text[64];
  std::snprintf(text, sizeof text, ".%016" PRIX64 ".%" PRIu64 ".tmp", process, counter.fetch_add(1) + 1);
  return text;
}

}  // namespace

uint64_t ShaderCompileKey(const std::string& source, const char* entry, const char* profile) {
  const uint64_t profileHash = Hash64(profile, std::strlen(profile), HashSeed);
  const uint64_t entryHash = Hash64(entry, std::strlen(entry), profileHash);
  // Source, entry and profile all enter the key, so one text compiled for two profiles gets two
  // files.
  return Hash64(source.data(), source.size(), entryHash);
}

std::string ShaderCacheFileName(uint64_t key) {
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIX64 ".cso", key ^ ShaderCacheTag);
  return name;
}

std::filesystem::path ShaderCachePathIn(const std::filesystem::path& cacheFolder, uint64_t key) {
  return cacheFolder / "shadercache" / ShaderCacheFileName(key);
}

bool ValidShaderContainer(const uint8_t* data, size_t size) {
  if (!data || size < ContainerHeader || std::memcmp(data, "DXBC", 4) != 0) return false;
  if (ReadU32(data + 24) != size) return false;
  const uint32_t chunks = ReadU32(data + 28);
  // Dividing avoids an overflow of 4 * chunks and proves the table lies inside the data: 44 bytes
  // leave room for at most (44 - 32) / 4 = 3 entries.
  if (chunks == 0 || chunks > (size - ContainerHeader) / 4) return false;
  for (uint32_t i = 0; i < chunks; ++i) {
    // Held in 64 bits so that the sums below cannot wrap.
    const uint64_t offset = ReadU32(data + ContainerHeader + 4 * size_t(i));
    // The chunk header must be inside the data before the next line reads its size field. With one
    // chunk in 52 bytes, offset 36 is the lowest allowed and leaves up to 8 bytes of content.
    if (offset < ContainerHeader + 4ull * chunks || offset + ChunkHeader > size) return false;
    if (offset + ChunkHeader + ReadU32(data + offset + 4) > size) return false;
  }
  return true;
}

CacheRead ReadShaderCacheFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  std::FILE* file = OpenFile(path, false);
  if (!file) return CacheRead::Missing;
  std::vector<uint8_t> data;
  bool whole = std::fseek(file, 0, SEEK_END) == 0;
  const long size = whole ? std::ftell(file) : -1;
  // An empty file, or one above 64 MiB, ends up as Damaged, not Missing.
  whole = size > 0 && size <= (64l << 20) && std::fseek(file, 0, SEEK_SET) == 0;
  if (whole) {
    data.resize(size_t(size));
    whole = std::fread(data.data(), 1, data.size(), file) == data.size();
  }
  std::fclose(file);
  if (!whole || !ValidShaderContainer(data.data(), data.size())) return CacheRead::Damaged;
  bytes = std::move(data);
  return CacheRead::Valid;
}

bool WriteShaderCacheFile(const std::filesystem::path& path, const void* data, size_t size) {
  std::error_code error;
  // The error is not looked at here: if the folder is missing, opening the file fails and returns
  // false.
  std::filesystem::create_directories(path.parent_path(), error);
  std::filesystem::path temporary = path;
  temporary += TemporarySuffix();
  std::FILE* file = OpenFile(temporary, true);
  if (!file) return false;
  bool written = std::fwrite(data, 1, size, file) == size;
  // The call stands before && so that it runs even after a failed write; the same order below
  // makes sure the file is closed.
  written = std::fflush(file) == 0 && written;
  written = std::fclose(file) == 0 && written;
  if (written) {
    // Renamed only once closed, so the final name never stands for a half-written file.
    std::filesystem::rename(temporary, path, error);
    if (!error) return true;
  }
  std::filesystem::remove(temporary, error);
  return false;
}

bool RemoveShaderCacheFile(const std::filesystem::path& path) {
  std::error_code error;
  // Removing a missing file sets no error, so it counts as success.
  std::filesystem::remove(path, error);
  return !error;
}

}  // namespace gpu

#pragma once
// The shader cache's files as the renderer's tests find and damage them.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace gpu::test {

inline std::vector<std::filesystem::path> ShaderCacheFiles(const std::filesystem::path& cache) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(cache / "shadercache", error)) files.push_back(entry.path());
  return files;
}

// 32 bytes in the middle of the file: the container stays whole, the
// program inside does not, and the device refuses it.
inline void Damage(const std::filesystem::path& file) {
  std::fstream damaged(file, std::ios::in | std::ios::out | std::ios::binary);
  damaged.seekp(std::streamoff(std::filesystem::file_size(file) / 2));
  damaged.write(std::string(32, '\xFF').data(), 32);
}

}  // namespace gpu::test

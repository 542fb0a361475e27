#include "gpu/texture_pack_index.h"

#include <string>
#include <system_error>

#include "gpu/texture_pack_files.h"
#include "host/log.h"

namespace gpu::texturedumper {
namespace {

// True when `path` (already made absolute and free of links) lies below `root`.
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // root ends with a separator
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

size_t IndexPackFolder(const std::filesystem::path& folder, PackIndex& index) {
  index.clear();
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return 0;
  // Links to folders are not followed; links to files are taken only when
  // they lead to a file inside the pack.
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    uint64_t hash = 0;
    if (!PackFileHash(Utf8(entry.path().filename()), hash)) continue;
    std::error_code fileError;
    std::filesystem::path file = entry.path();
    if (entry.is_symlink(fileError)) {
      file = std::filesystem::canonical(entry.path(), fileError);
      if (fileError || !IsInside(file, root)) {
        Log(LogWarning, "texture pack: %s leads out of the pack folder; not used", Utf8(entry.path()).c_str());
        continue;
      }
    }
    if (!std::filesystem::is_regular_file(file, fileError)) continue;
    index.emplace(hash, file);
  }
  return index.size();
}

}  // namespace gpu::texturedumper

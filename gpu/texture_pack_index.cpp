#include "gpu/texture_pack_index.h"

#ifdef _WIN32
#include <windows.h>
#endif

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

#ifdef _WIN32
// The C++ library of the Windows build cannot see links at all, so Win32
// tells: a folder link carries the reparse-point attribute, and the path a
// handle reaches names where a file's reads really go. Wine marks only folder
// links with the attribute, so every pack file is resolved.

// The path an open handle to `path` reaches, links followed, without the
// "\\?\" prefix; an error when it cannot be opened.
std::filesystem::path Resolved(const std::filesystem::path& path, std::error_code& ec) {
  const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::wstring text(MAX_PATH, L'\0');
  DWORD length = 0;
  if (file != INVALID_HANDLE_VALUE) {
    length = GetFinalPathNameByHandleW(file, text.data(), DWORD(text.size()), FILE_NAME_NORMALIZED);
    if (length >= text.size()) {
      text.resize(length);
      length = GetFinalPathNameByHandleW(file, text.data(), DWORD(text.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(file);
  }
  if (length == 0 || length >= text.size()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  ec.clear();
  text.resize(length);
  if (text.starts_with(L"\\\\?\\UNC\\"))
    text.replace(0, 8, L"\\\\");
  else if (text.starts_with(L"\\\\?\\"))
    text.erase(0, 4);
  return text;
}

bool IsLinkedFolder(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_directory(ec)) return false;
  const DWORD attributes = GetFileAttributesW(entry.path().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool MayLeadElsewhere(const std::filesystem::directory_entry&) { return true; }
#else
std::filesystem::path Resolved(const std::filesystem::path& path, std::error_code& ec) {
  return std::filesystem::canonical(path, ec);
}

// The walk does not follow folder links by itself.
bool IsLinkedFolder(const std::filesystem::directory_entry&) { return false; }

bool MayLeadElsewhere(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return entry.is_symlink(ec);
}
#endif

}  // namespace

size_t IndexPackFolder(const std::filesystem::path& folder, PackIndex& index) {
  index.clear();
  std::error_code ec;
  const std::filesystem::path root = Resolved(folder, ec);
  if (ec) return 0;
  // Links to folders are not followed; links to files are taken only when
  // they lead to a file inside the pack.
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    if (IsLinkedFolder(entry)) {
      it.disable_recursion_pending();
      continue;
    }
    uint64_t hash = 0;
    if (!PackFileHash(Utf8(entry.path().filename()), hash)) continue;
    std::error_code fileError;
    std::filesystem::path file = entry.path();
    if (MayLeadElsewhere(entry)) {
      file = Resolved(entry.path(), fileError);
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

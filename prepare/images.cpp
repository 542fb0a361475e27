/*
 * Works out where each image's files live and which images need building. LoadImageList makes the
 * list from the title's images, with configurations chosen by file name alone. FindImagesToBuild
 * then reads each XBE, chooses the configuration again by entry point, and compares a fresh stamp
 * with the one beside the library. An image ends up in the returned list, in skipped_images, or in
 * neither when its library is current. Callers therefore have to check LastSkippedImages before
 * they take an empty result as fully built.
 */
#include "prepare/images.h"

#include <windows.h>

#include <fstream>
#include <iterator>

#include "host/folders.h"
#include "host/log.h"
#include "kernel/crypto.h"
#include "kernel/xbe.h"
#include "kernel/xdvdfs.h"
#include "prepare/decisions.h"
#include "prepare/image_config.h"
#include "title/title_descriptor.h"

namespace {

// Holds the result of the latest FindImagesToBuild call, which clears it first. Nothing locks it,
// so calls must not overlap.
std::vector<SkippedImage> skipped_images;

// Widens char by char without decoding, so it suits ASCII names only.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Size and write time of a file, following links (CreateFileW opens the
// target; GetFileAttributesExW would describe the link itself).
bool QueryFile(const std::filesystem::path& path, uint64_t* size, int64_t* time) {
  // Asks for attributes only and shares everything, so a file in use elsewhere can usually still
  // be queried. FILE_FLAG_BACKUP_SEMANTICS lets folders open too, which the include tree walk in
  // compile.cpp needs.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return false;
  // Either output may be null, and both are left untouched on failure.
  if (size) *size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (time) *time = int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
  return true;
}

}  // namespace

bool ReadWriteTime(const std::filesystem::path& path, int64_t& time) { return QueryFile(path, nullptr, &time); }


std::filesystem::path GetCompilerFolder() { return GetExecutableFolder() / "compiler"; }

// Without a data folder, libraries and stamps go next to the executable.
std::filesystem::path GetBuildFolder() { return HasDataFolder() ? GetDataFolder() / "build" : GetExecutableFolder(); }

std::filesystem::path GetGameCodeDllPath(const GameImageInfo& image) {
  return GetBuildFolder() / (image.code_name + L".dll");
}

std::filesystem::path GetBuiltMarkerPath(const GameImageInfo& image) {
  return GetBuildFolder() / (image.code_name + L"_built.txt");
}

std::filesystem::path GetWorkFolder(const GameImageInfo& image) {
  // Each image has its own folder, because the generated sources carry the same names for every
  // image.
  return (HasDataFolder() ? GetCacheFolder() : GetCompilerFolder()) / "work" / image.code_name;
}

std::filesystem::path GetCompileLogPath() { return GetDataFolder() / "logs" / "compile.log"; }

std::wstring ReadImageConfig(std::string xbe_file, const std::vector<uint8_t>& xbe) {
  std::optional<uint32_t> entry;
  if (!xbe.empty()) {
    kernel::XbeImage parsed;
    std::string error;
    // An XBE that does not parse leaves entry empty, and the choice falls back to the file name.
    if (kernel::ParseXbe(parsed, xbe, error)) entry = parsed.entry;
  }
  std::error_code ec;
  std::filesystem::directory_iterator listing(GetCompilerFolder() / "config", ec);
  // An empty path means no configuration; GetImagePartitionCount answers 0 for it.
  if (ec) return std::wstring();
  std::vector<std::filesystem::path> files;
  std::vector<ImageConfigKeys> configs;
  // An error part-way through the listing ends it; what was found counts.
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string text;
    if (!ReadWholeFile(it->path(), text)) continue;
    std::optional<ImageConfigKeys> keys = ParseImageConfigText(text);
    if (!keys) continue;
    // Both vectors grow together, so the index chosen from configs also picks the file. Files that
    // cannot be read or parsed enter neither.
    files.push_back(it->path());
    configs.push_back(std::move(*keys));
  }
  const int chosen = ChooseImageConfig(configs, xbe_file, entry);
  return chosen < 0 ? std::wstring() : files[size_t(chosen)].wstring();
}

std::vector<GameImageInfo> LoadImageList() {
  std::vector<GameImageInfo> list;
  for (const GameImage& image : CurrentTitle.images) {
    GameImageInfo info;
    info.code_name = Widen(image.code_name);
    info.xbe_file = image.xbe_file;
    // No XBE has been read yet, so this choice goes by file name; FindImagesToBuild replaces it.
    info.config_path = ReadImageConfig(info.xbe_file, {});
    list.push_back(std::move(info));
  }
  return list;
}

const std::vector<SkippedImage>& LastSkippedImages() { return skipped_images; }

std::wstring SkippedImagesText() {
  std::wstring text = L"Preparing the game failed.";
  for (const SkippedImage& skipped : skipped_images) text += L" " + skipped.reason;
  return text;
}

// The results point into the caller's array, so the list must outlive them and must not be resized
// meanwhile. The config_path of each image found is updated in place.
std::vector<ImageToBuild> FindImagesToBuild(const GameLocation& game, GameImageInfo* first, GameImageInfo* last) {
  std::vector<ImageToBuild> build;
  skipped_images.clear();
  for (GameImageInfo* image = first; image != last; ++image) {
    std::vector<uint8_t> bytes;
    bool found = false;
    if (image->xbe_file == "default.xbe") {
      // The main XBE was already loaded with the game; empty bytes count as not found.
      bytes = game.xbe_bytes;
      found = !bytes.empty();
    } else {
      // A loose file in the game folder wins over the disc image, which is asked only when this
      // open fails.
      std::ifstream in(std::filesystem::path(game.folder) / image->xbe_file, std::ios::binary);
      if (in) {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        found = true;
      } else if (kernel::DiscImage* disc = kernel::GetDiscImage()) {
        found = disc->ReadFile(image->xbe_file, bytes);
      }
    }
    if (!found) {
      Log(LogInfo, "Game code: no %s in the game files, %ls is not built", image->xbe_file.c_str(),
          image->code_name.c_str());
      skipped_images.push_back({image, L"The game files hold no " + Widen(image->xbe_file) + L"."});
      continue;
    }
    // With the bytes at hand the entry point can decide between configurations that name the same
    // file.
    image->config_path = ReadImageConfig(image->xbe_file, bytes);

    uint64_t exe_size = 0;
    int64_t exe_time = 0;
    const std::filesystem::path executable = GetExecutableFolder() / (image->code_name + L".exe");
    // The executable's size and time are part of the stamp, so without it the image cannot be
    // judged and is skipped.
    if (!QueryFile(executable, &exe_size, &exe_time)) {
      skipped_images.push_back({image, L"The game's folder holds no " + image->code_name + L".exe."});
      continue;
    }
    const std::string sha1 = kernel::Sha1Hex(bytes.data(), bytes.size());
    std::string stamp = FormatBuildStamp(exe_size, uint64_t(exe_time), sha1);

    int64_t library_time = 0;
    // A missing library skips the whole check and goes straight to the build list.
    if (ReadWriteTime(GetGameCodeDllPath(*image), library_time)) {
      LibraryFacts facts;
      facts.library_time = library_time;
      facts.executable_time = exe_time;
      facts.known_release = IsKnownRelease(image->xbe_file, sha1, KnownReleaseDigest);
      facts.stamp = stamp;
      std::ifstream stamp_file(GetBuiltMarkerPath(*image), std::ios::binary);
      // Kept apart from stamp_line because a missing stamp may be accepted for the known release,
      // while an empty one is not.
      facts.stamp_file_opened = bool(stamp_file);
      if (stamp_file) {
        std::string text;
        text.assign(std::istreambuf_iterator<char>(stamp_file), std::istreambuf_iterator<char>());
        facts.stamp_line = FirstTextLine(text);
      }
      if (IsLibraryCurrent(facts)) continue;
    }
    // The bytes move into the entry, so the digest and stamp have to be computed before this.
    build.push_back(ImageToBuild{image, std::move(bytes), std::move(stamp)});
  }
  return build;
}

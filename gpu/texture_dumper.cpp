// The dumper's one process-wide state. The settings, folders, pack index and
// watch belong to the render thread; the dumper mutex guards what the worker
// shares with it (dumped and pending sets, results, scan epoch, job queue).
// The worker never holds the mutex while it reads or writes a file.
#include "gpu/texture_dumper.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gpu/hash64.h"
#include "gpu/perf_counters.h"
#include "gpu/texture_images.h"
#include "gpu/texture_level.h"
#include "gpu/texture_pack_index.h"
#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"

namespace gpu::texturedumper {
namespace {

constexpr DWORD kWatchFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;  // 0x1B
// The largest DDS file worth reading: the DX10 header and a full chain of
// 32-bit levels at the largest side.
constexpr uint64_t kLargestDds = 148 + uint64_t(MaxImageSide) * MaxImageSide * 4 * 4 / 3 + 4096;

// Render-thread state.
struct Folders {
  bool pack = false, dump = false;
  uint32_t format = 0;
  uint32_t generation = 1;
  std::filesystem::path replacement, dumps;
  PackIndex index;
  HANDLE watch = INVALID_HANDLE_VALUE;
  PackRescan rescan;
};
Folders& RenderSide() {
  static Folders folders;
  return folders;
}

// Shared with the worker, under the dumper mutex.
struct Shared {
  std::mutex mutex;
  std::condition_variable work, idle;
  std::unordered_set<uint64_t> dumped, pending;
  std::unordered_map<uint64_t, std::optional<Image>> results;
  uint32_t epoch = 0;
  std::deque<std::function<void()>> jobs;
  bool running = false;
};
Shared& Jobs() {
  static Shared* shared = new Shared;  // the detached worker may outlive static destruction
  return *shared;
}

std::string Utf8(const std::filesystem::path& path) { return ToUtf8(path.wstring()); }

void WorkerMain() {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Shared& shared = Jobs();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      shared.running = false;
      if (shared.jobs.empty()) shared.idle.notify_all();
      shared.work.wait(lock, [&] { return !shared.jobs.empty(); });
      job = std::move(shared.jobs.front());
      shared.jobs.pop_front();
      shared.running = true;
    }
    // A job that cannot have its memory (a pack image may ask for more than
    // a gigabyte) is skipped; the game goes on without it.
    try {
      job();
    } catch (const std::exception& error) {
      Log(LogError, "texture dumper: a job was skipped (%s)", error.what());
    }
  }
}

void PostJob(std::function<void()> job) {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(WorkerMain).detach(); });
  Shared& shared = Jobs();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.jobs.push_back(std::move(job));
  }
  shared.work.notify_one();
}

std::FILE* OpenFile(const std::filesystem::path& path, const wchar_t* mode) { return _wfopen(path.c_str(), mode); }

bool EndsWithDds(const std::filesystem::path& path) {
  std::wstring extension = path.extension().wstring();
  for (wchar_t& c : extension) c = wchar_t(towlower(c));
  return extension == L".dds";
}

bool WriteDds(const std::filesystem::path& path, const Image& image) {
  const ImageLevel& top = image.levels[0];
  const std::vector<uint8_t> header = DdsHeader(image.format, image.width, image.height, top.rowPitch,
                                                uint32_t(top.bytes.size()), uint32_t(image.levels.size()));
  std::FILE* file = OpenFile(path, L"wb");
  if (!file) return false;
  bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size();
  for (const ImageLevel& level : image.levels)
    written = written && std::fwrite(level.bytes.data(), 1, level.bytes.size(), file) == level.bytes.size();
  return std::fclose(file) == 0 && written;
}

// Writes the dump under a temporary name and renames it once it is whole, so
// that the dump's own name never holds a part of a file. False when nothing
// was written (an existing dump counts as written: dumps are never
// overwritten).
bool WriteDump(const std::filesystem::path& path, bool dds, const Image& image) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  const std::filesystem::path temporary = path.wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  long status = 0;
  bool written = dds ? WriteDds(temporary, image) : (status = WritePng(temporary, image)) == 0;
  if (written && !MoveFileExW(temporary.c_str(), path.c_str(), 0)) {
    status = long(HRESULT_FROM_WIN32(GetLastError()));
    written = std::filesystem::exists(path, ec);  // another writer got there first
  }
  DeleteFileW(temporary.c_str());
  if (written) return true;
  if (status != 0)
    Log(LogError, "texture dump: %s not written (0x%08lx)", Utf8(path).c_str(), status);
  else
    Log(LogError, "texture dump: %s not written", Utf8(path).c_str());
  return false;
}

bool ReadDdsFile(const std::filesystem::path& path, Image& image) {
  std::error_code ec;
  const uint64_t size = std::min<uint64_t>(std::filesystem::file_size(path, ec), kLargestDds);
  if (ec) return false;
  // Memory first: an allocation that fails leaves no file open.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  std::FILE* file = OpenFile(path, L"rb");
  if (!file) return false;
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));  // a file cut meanwhile reads short
  std::fclose(file);
  return ReadDds(bytes.data(), bytes.size(), image);
}

void LoadPackImage(uint64_t hash, const std::filesystem::path& path, uint32_t epoch) {
  Image image;
  bool loaded = false;
  try {
    loaded = EndsWithDds(path) ? ReadDdsFile(path, image) : ReadImageFile(path, image);
    loaded = loaded && FinishPackImage(image);
  } catch (const std::bad_alloc&) {
    image = Image{};  // more than this process could have: the texture stays the game's own
  }
  if (!loaded) Log(LogError, "texture pack: %s did not load", Utf8(path).c_str());
  Shared& shared = Jobs();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (epoch != shared.epoch) return;  // the pack was indexed again meanwhile
  if (loaded)
    shared.results[hash] = std::move(image);
  else
    shared.results[hash] = std::nullopt;
}

// Host format of a guest format kind: BGRA for colours, the BC formats for DXT.
uint32_t HostFormat(uint8_t kind) {
  switch (kind) {
    case 1: return FormatBC1;
    case 2: return FormatBC2;
    case 3: return FormatBC3;
    default: return FormatB8G8R8A8;
  }
}

bool IndexHas(uint64_t hash) {
  const Folders& f = RenderSide();
  return f.index.find(hash) != f.index.end();
}

}  // namespace

uint32_t Generation() { return RenderSide().generation; }

bool PackActive() {
  const Folders& f = RenderSide();
  return f.pack && !f.index.empty();
}

bool RefreshFolders() {
  Folders& f = RenderSide();
  const Settings& settings = GetSettings();
  const bool pack = settings.custom_textures, dump = settings.dump_textures;
  const uint32_t format = settings.texture_dump_format;
  const bool changed = pack != f.pack || dump != f.dump || format != f.format;
  if (changed) {
    f.pack = pack;
    f.dump = dump;
    f.format = format;
    const std::filesystem::path textures = GetDataFolder() / "textures";
    f.replacement = textures / "replacement";
    if (dump) {
      f.dumps = textures / "dumps";
      std::error_code ec;
      std::filesystem::create_directories(f.dumps, ec);
      std::filesystem::create_directories(f.replacement, ec);
      Log(LogInfo, "texture dump: %s into %s", format == 1 ? "DDS" : "PNG", Utf8(f.dumps).c_str());
    }
    std::lock_guard<std::mutex> lock(Jobs().mutex);
    Jobs().dumped.clear();
  }
  auto unchanged = [&] {
    if (changed) ++f.generation;
    return false;
  };
  if (!pack) {
    // Packs off: the folder is not watched (a watch holds it open), and
    // turning them on again indexes it at once.
    if (f.watch != INVALID_HANDLE_VALUE) FindCloseChangeNotification(f.watch);
    f.watch = INVALID_HANDLE_VALUE;
    f.rescan = PackRescan();
    return unchanged();
  }

  const int64_t now = NowNs();
  auto poll = [&] {
    if (WaitForSingleObject(f.watch, 0) != WAIT_OBJECT_0) return;
    f.rescan.Changed(now);
    if (!FindNextChangeNotification(f.watch)) {
      FindCloseChangeNotification(f.watch);
      f.watch = INVALID_HANDLE_VALUE;
    }
  };
  if (f.watch != INVALID_HANDLE_VALUE) {
    poll();
  } else if (f.rescan.ShouldOpenWatch()) {
    f.watch = FindFirstChangeNotificationW(f.replacement.c_str(), TRUE, kWatchFilter);
    if (f.watch != INVALID_HANDLE_VALUE) {
      f.rescan.WatchOpened();
      poll();
    }
  }
  if (!f.rescan.Due(now)) return unchanged();

  const size_t count = IndexPackFolder(f.replacement, f.index);
  Log(LogInfo, "texture pack: %zu images in %s", count, Utf8(f.replacement).c_str());
  {
    Shared& shared = Jobs();
    std::lock_guard<std::mutex> lock(shared.mutex);
    ++shared.epoch;
    shared.pending.clear();
    shared.results.clear();
  }
  ++f.generation;
  return true;
}

bool LooksAtContents(const TextureDesc& desc, const TextureFormat& row) {
  if (!PackActive() && !RenderSide().dump) return false;
  return !(desc.cube || desc.depth > 1 || desc.linear || row.kind > 3);
}

uint64_t HashContents(const TextureDesc& desc, const TextureFormat& row, const uint8_t* bytes,
                      const uint32_t* palette) {
  if (!LooksAtContents(desc, row)) return 0;
  const uint32_t head[3] = {desc.format, desc.width, desc.height};  // little-endian host
  uint64_t h = Hash64(head, sizeof head, HashSeed);
  h = Hash64(bytes, TextureLevelSize(desc, 0), h);
  if (palette) h = Hash64(palette, 1024, h);
  return h == 0 ? 1 : h;
}

void Dump(uint64_t hash, const TextureDesc& desc, const uint8_t* data, const uint32_t* palette) {
  const Folders& f = RenderSide();
  if (hash == 0 || !f.dump || IndexHas(hash)) return;
  {
    std::lock_guard<std::mutex> lock(Jobs().mutex);
    if (!Jobs().dumped.insert(hash).second) return;
  }
  const TextureFormat& row = FindTextureFormat(desc.format);
  const bool dds = f.format == 1;
  const std::filesystem::path path = f.dumps / DumpFileName(desc.width, desc.height, hash, row.name, dds);
  Image image;
  image.format = HostFormat(row.kind);
  image.width = desc.width;
  image.height = desc.height;
  const size_t size = TextureSize(desc);
  // A header may claim more levels than its size has; the dump holds those it has.
  const uint32_t chain = std::max<uint32_t>(std::bit_width(std::max(desc.width, desc.height)), 1);
  const uint32_t levels = std::min(std::max(desc.levels, 1u), chain);
  for (uint32_t level = 0; level < levels; ++level) {
    ImageLevel out;
    CopyTextureLevel(desc, level, 0, data, size, palette, out.bytes, out.rowPitch);
    if (out.bytes.empty()) break;  // a damaged header: the levels read so far
    image.levels.push_back(std::move(out));
  }
  if (image.levels.empty()) return;
  PostJob([hash, path, dds, image = std::move(image)] {
    if (WriteDump(path, dds, image)) return;
    // Not written: the texture's next dump tries again.
    std::lock_guard<std::mutex> lock(Jobs().mutex);
    Jobs().dumped.erase(hash);
  });
}

Lookup Take(uint64_t hash, Image& image) {
  const Folders& f = RenderSide();
  if (!f.pack) return LookupNone;
  const auto found = f.index.find(hash);
  if (found == f.index.end()) return LookupNone;
  Shared& shared = Jobs();
  uint32_t epoch;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    const auto result = shared.results.find(hash);
    if (result != shared.results.end()) {
      if (!result->second) return LookupNone;  // the load failed
      image = std::move(*result->second);
      shared.results.erase(result);
      shared.pending.erase(hash);
      return LookupReady;
    }
    if (!shared.pending.insert(hash).second) return LookupPending;
    epoch = shared.epoch;
  }
  PostJob([hash, path = found->second, epoch] { LoadPackImage(hash, path, epoch); });
  return LookupPending;
}

void WaitForJobs() {
  Shared& shared = Jobs();
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.idle.wait(lock, [&] { return shared.jobs.empty() && !shared.running; });
}

}  // namespace gpu::texturedumper

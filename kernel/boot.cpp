// Boot: the guest space, the title image laid out in it, the kernel's data
// exports, the dispatch tables, the bound kernel imports, the devices, what
// a previous run left for this one, and the main thread.
#include "kernel/boot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/log.h"
#include "kernel/data_exports.h"
#include "kernel/devices.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"
#include "title/title_descriptor.h"

namespace kernel {

namespace {

constexpr uint32_t kSectionTableField = 0x120;  // header field: section header table address
constexpr uint32_t kSectionHeaderSize = 56;
constexpr uint32_t kSectionReferenceCount = 24;
constexpr uint32_t kLaunchPageSize = 4096;
constexpr uint32_t kMinimumStack = 0x10000;

constexpr uint32_t kDisplayMagic = 0x50535044;  // "DPSP"
constexpr uint32_t kDisplayMaxPixels = 0x800000;
constexpr uint32_t kDisplayMaxNote = 1040;
constexpr uint32_t kDisplayBlockHeader = 64;  // the pixels follow the surface header at +64

// The title's image; later boots in the same process (tests) leave an image
// that was published in place, so a published one is never freed.
XbeImage* g_image = nullptr;
std::string g_launch_file;
bool g_display_marked = false;
std::string g_display_note;

uint32_t FileU32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Two sections that claim the same guest bytes cannot both be laid out: the
// later copy would silently replace the earlier section's data. Sorted by
// start, so that a file with very many sections costs n log n.
bool FindOverlap(const XbeImage& image, std::string& error) {
  struct Range {
    uint64_t start, end;
    size_t index;
  };
  std::vector<Range> ranges;
  ranges.reserve(image.sections.size());
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const XbeSection& section = image.sections[i];
    if (section.virtualSize != 0)
      ranges.push_back({section.virtualAddress, uint64_t(section.virtualAddress) + section.virtualSize, i});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  for (size_t i = 1, reach = 0; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[reach].end) {
      char text[96];
      std::snprintf(text, sizeof text, "damaged XBE: sections %zu and %zu overlap",
                    std::min(ranges[reach].index, ranges[i].index), std::max(ranges[reach].index, ranges[i].index));
      error = text;
      return true;
    }
    if (ranges[i].end > ranges[reach].end) reach = i;
  }
  return false;
}

void CopyImage(const XbeImage& image) {
  const std::vector<uint8_t>& file = image.bytes;
  // The reader guarantees the headers lie in the file and the image, and
  // every section's data in the file and its virtual range in the image.
  std::memcpy(GuestBase + image.baseAddress, file.data(), std::min<size_t>(file.size(), image.headerSize));
  const uint32_t table = FileU32(file, kSectionTableField);
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const XbeSection& section = image.sections[i];
    if (!(section.flags & XbeSectionPreload)) continue;
    std::memcpy(GuestBase + section.virtualAddress, file.data() + section.rawAddress,
                std::min(section.virtualSize, section.rawSize));
    WriteGuest32(table + kSectionHeaderSize * uint32_t(i) + kSectionReferenceCount, 1);
  }
}

std::string FileNameBeside(const std::string& path, const char* name) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(name) : path.substr(0, slash + 1) + name;
}

// The kept display of a previous run: a guest surface header at the block,
// the pixels behind it at +64. Any fault leaves nothing kept.
void RestoreDisplay() {
  std::FILE* file = OpenHostFile(DisplayFilePath(), L"rb");
  if (!file) return;
  uint32_t header[7];  // magic, surface, format, size, pixel bytes, marked, note length
  if (std::fread(header, 1, sizeof header, file) == sizeof header && header[0] == kDisplayMagic &&
      header[4] >= 1 && header[4] <= kDisplayMaxPixels && header[6] <= kDisplayMaxNote) {
    const uint32_t bytes = header[4];
    const uint32_t block = AllocateContiguous(bytes + kDisplayBlockHeader, 0, 0xFFFFFFFF, kPageSize);
    if (block != 0 && std::fread(GuestBase + block + kDisplayBlockHeader, 1, bytes, file) == bytes) {
      std::string note(header[6], '\0');
      if (std::fread(note.data(), 1, note.size(), file) != note.size()) note.clear();
      g_display_note = std::move(note);
      WriteGuest32(block + 0, (header[1] & 0xFFFF0000) | 1);
      WriteGuest32(block + 4, VirtualToPhysical(block + kDisplayBlockHeader));
      WriteGuest32(block + 8, 0);
      WriteGuest32(block + 12, header[2]);
      WriteGuest32(block + 16, header[3]);
      SetSavedDataAddress(block);
      g_display_marked = header[5] != 0;
      Log(LogVerbose, "boot: display kept from the previous run, %u bytes%s", bytes,
          g_display_marked ? ", marked" : "");
    }
  }
  std::fclose(file);
}

// What a run that relaunched into this one left: its launch data page and,
// with it only, its last displayed picture. Both files are used up.
void RestorePreviousRun() {
  if (std::FILE* file = OpenHostFile(g_launch_file, L"rb")) {
    const uint32_t page = AllocateContiguous(kLaunchPageSize, 0, 0xFFFFFFFF, kLaunchPageSize);
    if (page != 0) {
      std::memset(GuestBase + page, 0, kLaunchPageSize);
      (void)std::fread(GuestBase + page, 1, kLaunchPageSize, file);
    }
    std::fclose(file);
    RemoveHostFile(g_launch_file);
    if (page != 0) {
      WriteGuest32(LaunchDataPageAddress(), page);
      Log(LogVerbose, "boot: launch data from the previous run, type %u", ReadGuest32(page));
      RestoreDisplay();
    }
  }
  RemoveHostFile(DisplayFilePath());
}

}  // namespace

MainThreadSizes MainThreadSizesOf(const XbeImage& image) {
  MainThreadSizes sizes{std::max(image.stackCommit, kMinimumStack), 0};
  if (image.tlsAddress != 0) {
    // Counted wide: a damaged zero-fill size must not wrap into a small area
    // (the stack allocation then refuses the size instead).
    const uint64_t data = uint64_t(image.tls.rawEnd - image.tls.rawStart) + image.tls.zeroFillSize;
    sizes.tls_size = uint32_t(std::min<uint64_t>(((data + 15) & ~uint64_t(15)) + 4, 0xFFFFFFF0u));
  }
  return sizes;
}

uint32_t BindKernelImports(const XbeImage& image) {
  uint32_t missing = 0;
  const uint64_t image_end = uint64_t(image.baseAddress) + image.imageSize;
  uint64_t at = image.kernelThunk;
  for (; at + 4 <= image_end; at += 4) {
    const uint32_t entry = ReadGuest32(uint32_t(at));
    if (entry == 0) break;
    const uint32_t ordinal = entry & 0x7FFFFFFF;
    const uint32_t data = x86_kernel_data_address(ordinal);
    WriteGuest32(uint32_t(at), data != 0 ? data : x86_kernel_import_address(ordinal));
    if (!x86_kernel_export_resolved(ordinal)) {
      Log(LogWarning, "boot: kernel import %u (%s) has no implementation", ordinal, x86_kernel_export_name(ordinal));
      ++missing;
    }
  }
  // Without its terminating zero the table would run on into whatever
  // follows the image; it ends at the image's end instead.
  if (at + 4 > image_end) Log(LogWarning, "boot: the kernel thunk table runs to the end of the image");
  Log(LogVerbose, "boot: kernel imports resolved, %u missing", missing);
  return missing;
}

bool LoadTitle(std::vector<uint8_t> xbe, const std::string& xbe_name, const std::string& game_source,
               const std::string& hard_disk_root) {
  if (!ReserveGuestSpace()) return false;
  // GuestBase is published by ReserveGuestSpace itself.

  auto image = std::make_unique<XbeImage>();
  std::string error;
  if (!ParseXbe(*image, std::move(xbe), error) || FindOverlap(*image, error)) {
    Log(LogError, "boot: %s: %s", xbe_name.c_str(), error.c_str());
    return false;
  }
  if (image->entry != x86_entry_point()) {
    Log(LogError, "boot: %s entry %08X does not match the recompiled entry %08X, wrong executable",
        xbe_name.c_str(), image->entry, x86_entry_point());
    return false;
  }
  g_image = image.release();
  CurrentXbe = g_image;
  const XbeImage& title = *g_image;

  Log(LogVerbose, "boot: title %08X, entry %08X, %zu sections", title.titleId, title.entry, title.sections.size());
  for (const XbeLibrary& library : title.libraries)
    Log(LogVerbose, "boot: library %-8s %u.%u.%u", library.name.c_str(), library.major, library.minor,
        library.build);

  InitGuestMemory(title.baseAddress, title.imageSize);
  CopyImage(title);
  if (CurrentTitle.on_boot) CurrentTitle.on_boot();
  InitKernelData();
  x86_build_dispatch();
  BindKernelImports(title);
  InitDeviceMap(game_source, hard_disk_root);
  g_launch_file = hard_disk_root + "/launch.bin";
  RestorePreviousRun();
  return true;
}

bool StartMainThread() {
  const MainThreadSizes sizes = MainThreadSizesOf(*g_image);
  ThreadRef main = CreateGuestThread(sizes.stack_size, sizes.tls_size, 0, g_image->entry, 0, false);
  if (!main || !StartThread(main)) {
    Log(LogError, "boot: the main thread (stack 0x%X, TLS 0x%X) cannot be started", sizes.stack_size,
        sizes.tls_size);
    return false;
  }
  return true;
}

bool BootTitle(std::vector<uint8_t> xbe, const std::string& xbe_name, const std::string& game_source,
               const std::string& hard_disk_root) {
  return LoadTitle(std::move(xbe), xbe_name, game_source, hard_disk_root) && StartMainThread();
}

const std::string& LaunchFilePath() { return g_launch_file; }

std::string DisplayFilePath() { return FileNameBeside(g_launch_file, "display.bin"); }

bool IsDisplayMarked() { return g_display_marked; }

const std::string& DisplayNote() { return g_display_note; }

}  // namespace kernel

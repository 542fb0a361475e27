/*
 * Manages one capture's files on disk: the environment names the folder, OpenCapture opens
 * frame.txt there and forgets the textures and shaders listed before, and the HLSL and BMP writers
 * add files beside it. The frame.txt handle in CaptureState doubles as the sign that a capture is
 * open, so CloseCapture resets it to null.
 */
#include "gpu/frame_capture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <iterator>
#include <system_error>

#include "host/log.h"

namespace gpu {
namespace {

// Writes the low byte first whatever the host's byte order: 54 in four bytes becomes 36 00 00 00
// in hex.
void Put(uint8_t* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * i));
}

// Our own files are named from ASCII only; the folder may hold anything.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wideMode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace

const std::filesystem::path& CaptureDirFromEnv() {
  static const std::filesystem::path dir = [] {
#ifdef _WIN32
    const wchar_t* value = _wgetenv(L"XBE_CAPTURE_DIR");
#else
    const char* value = std::getenv("XBE_CAPTURE_DIR");
#endif
    return value ? std::filesystem::path(value) : std::filesystem::path();
  }();
  return dir;
}

bool CaptureEnabled() {
  if (!CaptureDirFromEnv().empty()) return true;
  static std::once_flag told;
  std::call_once(told, [] { Log(LogVerbose, "capture: set XBE_CAPTURE_DIR"); });
  return false;
}

std::filesystem::path CaptureFolder(const std::filesystem::path& dataFolder, const std::filesystem::path& captureDir,
                                    const std::string& name) {
  const std::filesystem::path joined = dataFolder / captureDir / name;
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, as the folder is created only
  // later in OpenCapture.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(joined, ec);
  return ec ? joined.lexically_normal() : canonical;
}

bool OpenCapture(CaptureState& capture, const std::filesystem::path& folder) {
  // Closes a capture still open, whose handle would otherwise leak when replaced below.
  CloseCapture(capture);
  std::error_code ec;
  // The error code is not examined: without the folder, frame.txt fails to open and the result is
  // false.
  std::filesystem::create_directories(folder, ec);
  capture.folder = folder;
  capture.file = OpenFile(folder / "frame.txt", "w");
  capture.events = 0;
  capture.textures.clear();
  capture.shaders.clear();
  return capture.file != nullptr;
}

void CloseCapture(CaptureState& capture) {
  if (capture.file) std::fclose(capture.file);
  capture.file = nullptr;
}

void WriteHlslFile(CaptureState& capture, const char* name, uint64_t key, const std::string& text) {
  char fileName[96];
  std::snprintf(fileName, sizeof fileName, "%s_%016" PRIX64 ".hlsl", name, key);
  // The key counts as seen even if the file then fails to open, so it is not tried again. For a
  // seen key the text is ignored and may be empty.
  if (capture.shaders.insert(key).second) {
    if (std::FILE* f = OpenFile(capture.folder / fileName, "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  if (capture.file) std::fprintf(capture.file, "     %s\n", fileName);
}

void BmpHeader(uint8_t (&header)[54], int32_t width, int32_t height, uint32_t pixelBytes) {
  std::fill(std::begin(header), std::end(header), uint8_t(0));
  header[0] = 'B';
  header[1] = 'M';
  Put(header + 2, pixelBytes + 54, 4);
  Put(header + 10, 54, 4);
  Put(header + 14, 40, 4);
  Put(header + 18, uint32_t(width), 4);
  Put(header + 22, uint32_t(-height), 4);  // negative: rows top-down
  Put(header + 26, 1, 2);
  Put(header + 28, 32, 2);
  Put(header + 34, pixelBytes, 4);
}

void WriteBmp(const CaptureState& capture, const std::string& name, const uint8_t* pixels, uint32_t width,
              uint32_t height) {
  // Computed in 64 bits because the header's size fields hold 32: 32768 x 32768 pixels give 2^32
  // bytes and are skipped. At 4 bytes per pixel, rows need no padding.
  const uint64_t bytes = uint64_t(width) * height * 4;
  if (bytes > UINT32_MAX - 54 || width > INT32_MAX || height > INT32_MAX) return;
  std::FILE* f = OpenFile(capture.folder / (name + ".bmp"), "wb");
  if (!f) return;
  uint8_t header[54];
  BmpHeader(header, int32_t(width), int32_t(height), uint32_t(bytes));
  std::fwrite(header, 1, sizeof header, f);
  std::fwrite(pixels, 1, size_t(bytes), f);
  std::fclose(f);
}

}  // namespace gpu

#pragma once
// One captured frame on disk: a folder holding "frame.txt" (a line per clear,
// copy and draw), the HLSL of the shaders used and BMP images of targets and
// textures. Every renderer owns one CaptureState.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>

namespace gpu {

struct CaptureState {
  std::FILE* file = nullptr;  // frame.txt; set while a capture is open
  std::filesystem::path folder;
  uint32_t events = 0;  // number of the next line
  std::unordered_set<std::string> textures;
  std::unordered_set<uint64_t> shaders;
};

// The value of XBE_CAPTURE_DIR, empty when unset (read once per run).
const std::filesystem::path& CaptureDirFromEnv();
// True when XBE_CAPTURE_DIR is set; otherwise logs once per run how to set it.
bool CaptureEnabled();

// Opens a capture folder named after the local time (hhmmss) below the data
// folder and XBE_CAPTURE_DIR. The renderer's Present calls it when it takes
// the capture request and CaptureEnabled().
bool BeginFrameCapture(CaptureState& capture);

// The capture folder: `captureDir` below the data folder (an absolute value
// replaces it), then `name`, made canonical.
std::filesystem::path CaptureFolder(const std::filesystem::path& dataFolder, const std::filesystem::path& captureDir,
                                    const std::string& name);

// Creates the folder with its parents, opens its frame.txt (replacing an older
// one) and starts counting from 0. False when frame.txt cannot be opened.
bool OpenCapture(CaptureState& capture, const std::filesystem::path& folder);
void CloseCapture(CaptureState& capture);

// Writes the text to "name_KEY.hlsl" the first time the key is seen in this
// capture, and lists the file in frame.txt every time.
void WriteHlslFile(CaptureState& capture, const char* name, uint64_t key, const std::string& text);

// The 54-byte header of a 32-bit top-down BMP of `pixelBytes` bytes.
void BmpHeader(uint8_t (&header)[54], int32_t width, int32_t height, uint32_t pixelBytes);
// Writes B, G, R, A pixels, top row first, to "name.bmp" in the capture
// folder; skipped when the file cannot be opened.
void WriteBmp(const CaptureState& capture, const std::string& name, const uint8_t* pixels, uint32_t width,
              uint32_t height);

}  // namespace gpu

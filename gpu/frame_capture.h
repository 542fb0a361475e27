#pragma once
// One captured frame on disk: a folder holding "frame.txt" (a line per clear,
// copy and draw), the HLSL of the shaders used and BMP images of targets and
// textures. Every renderer owns one CaptureState.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>

namespace gpu {

struct DrawState;
struct StateDesc;
struct DrawConstants;
struct VertexInput;
struct VertexShaderKey;
struct PixelShaderKey;
namespace texturedumper {
struct TextureDesc;
}

struct CaptureState {
  std::FILE* file = nullptr;  // frame.txt; set while a capture is open
  std::filesystem::path folder;
  uint32_t events = 0;  // number of the next line
  std::unordered_set<uint32_t> textures;  // guest addresses of textures listed for dumping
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

// What the draw line tells of one draw besides the state.
struct CaptureDraw {
  uint32_t primitive = 0;
  uint32_t count = 0;
  uint32_t depthData = 0;  // the depth surface's data word, 0 without one
};

// The renderers call these for every draw of an open capture, in this order:
// the draw line (without its end), then the draw data, which ends it, then
// the shaders. Nothing is written while no capture is open.
void LogCaptureDraw(CaptureState& capture, const DrawState& state, const CaptureDraw& draw, const StateDesc& desc,
                    const DrawConstants& constants);
// The texture part of a draw's line, one stage: " target" when the texture
// is a host target, " unbound" when the stage has nothing bound.
void LogCaptureTexture(CaptureState& capture, uint32_t stage, const texturedumper::TextureDesc& desc, bool target,
                       bool bound);
// Draws of 6 or fewer vertices get their CPU-converted vertices (up to 4),
// the vertex constants that are not zero (numbered as the game does, -96 to
// 95) and the pixel constants pc[0] .. pc[17].
void DumpCaptureDrawData(CaptureState& capture, const DrawState& state, const VertexInput& input, uint32_t count,
                         const DrawConstants& constants);
// A draw's whole record in that order: its line, the texture part that
// `textures` writes, its data, and its shaders under their compile keys
// (stored into the vertex-shader key).
void CaptureDrawRecord(CaptureState& capture, const DrawState& state, const VertexInput& input,
                       const CaptureDraw& draw, const StateDesc& desc, const DrawConstants& constants,
                       VertexShaderKey& vertexKey, uint64_t vertexShader, uint64_t pixelShader,
                       const PixelShaderKey& pixelKey, const std::function<void()>& textures);
// The HLSL of the draw's shaders as the renderers compile it, each written
// once per capture under the cache keys stored in the vertex-shader key.
void DumpCaptureShaders(CaptureState& capture, const DrawState& state, const VertexInput& input,
                        const VertexShaderKey& vertexKey, const PixelShaderKey& pixelKey);

}  // namespace gpu

#pragma once
// The output side's state inside the Direct3D 12 renderer: the window and
// display the swap chain was configured for, the HDR and upscale textures,
// the frame statistics, and XeSS with the scene it follows.
#include "gpu/d3d12/d3d12_api.h"  // first: see there

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/d3d12/output_rules.h"
#include "gpu/d3d12/xess_rules.h"
#include "gpu/frame_capture.h"
#include "gpu/shaders/vertex_program_scans.h"
#include "gpu/surface_ref.h"

namespace gpu {

// RTV heap slots above the 1,024 target views.
namespace rtv {
inline constexpr uint32_t BackBuffer = 1024, HdrFrame = 1027, HdrPanel = 1028, UpscaleA = 1029, UpscaleB = 1030,
                          XessColour = 1031, XessMotion = 1032, XessObjects = 1033;
// Not render targets: without a view, or in the unordered-access state.
inline constexpr uint32_t None = ~0u, Unordered = ~0u - 1;
}

// A texture of the output side with its tracked state.
struct OutputTexture {
  ComRef<ID3D12Resource> resource;
  uint32_t state = 0;
};

// A display as the display check found it; tests inject one.
struct DisplayAnswer {
  bool hdr = false;
  float sdrWhite = 200.0f;
  float peak = 0.0f;  // 0: no output found
};

struct PresentState {
  bool hdrWanted = false, hdr10 = false;
  bool configured = false;  // the swap chain was configured at least once
  DisplayAnswer display;
  bool displayInjected = false;
  ComRef<IDXGIFactory1> displayFactory;
  HMONITOR monitor = nullptr;
  OutputTexture hdrFrame, hdrPanel;
  uint32_t hdrWidth = 0, hdrHeight = 0;
  OutputTexture upscaleA, upscaleB;
  // Whether the gamma table is the identity (the final blit then skips it).
  bool lutIdentity = true;
  uint32_t upscaleWidth = 0, upscaleHeight = 0;
  // Offscreen back buffers when there is no swap chain (tests).
  OutputTexture offscreen[3];
  uint32_t offscreenWidth = 0, offscreenHeight = 0, offscreenIndex = 0;
  // Capture: what the next dump writes beside the frame.
  bool dumpHdr = false, dumpUpscaler = false;
  // Overlay rate.
  uint64_t overlayFrames = 0;
  int64_t overlayStart = 0;
  double overlayRate = 0;
  // Statistics.
  int64_t lastPresent = 0;
  d3d12::FrameWindow window;
  // The last front target's guest address and the path it took (tests).
  uint32_t lastPath = 0;  // 0 plain, 1 FSR 1, 2 XeSS
};

// One scene colour target's XeSS input and output.
struct XessFrame {
  OutputTexture colour, output;
  bool valid = false;
};

struct XessState {
  bool loadTried = false, off = false, initialised = false;
  HMODULE module = nullptr;
  void* create = nullptr;
  void* init = nullptr;
  void* execute = nullptr;
  void* destroy = nullptr;
  void* version = nullptr;
  void* context = nullptr;
  uint32_t outputWidth = 0, outputHeight = 0, quality = 0;
  uint32_t renderWidth = 0, renderHeight = 0;
  OutputTexture motion, objects;
  std::unordered_map<uint32_t, XessFrame> frames;
  bool resetHistory = true;
  // The scene's last take of its colour did not draw: unless a later take
  // draws, the frame is left to the plain scale.
  bool takeFailed = false;
  std::array<float, 2> jitter = {0, 0};
  uint32_t phase = 0;
  uint64_t executions = 0;
  // The scene and what it drew.
  d3d12::SceneTracker tracker;
  SurfaceRef colour, depth;
  bool wDepth = false;
  float depthScale = 1.0f, zparams[2] = {0, 0};
  d3d12::SceneTransforms transforms;
  // Vertex programs by key: their transform's constants, or none found.
  std::unordered_map<uint64_t, std::pair<bool, VertexProgramUsage>> scans;
  d3d12::Matrix4 previousCamera = {};
  bool previousValid = false, motionFromDepth = false;
  uint32_t objectDraws = 0;
  std::unordered_map<uint64_t, std::vector<d3d12::ObjectRecord>> objectsNow, objectsBefore;
  // Motion vertex shaders by the draw's vertex-shader key (0: none).
  std::unordered_map<uint64_t, uint64_t> motionShaders;
  std::wstring folder;  // empty: the executable's folder
};

}  // namespace gpu

// XeSS: the library loaded once from beside the executable, its context
// initialised for the output size and quality, the motion textures at the
// render size, one colour input and output per scene target, and the run of
// one scene: its colour taken, motion vectors drawn, the library executed.
// Any failure switches XeSS off for the life of this renderer.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cmath>
#include <cstdlib>

#include "gpu/d3d12/xess_interface.h"
#include "gpu/graphics_settings.h"
#include "host/display_modes.h"
#include "host/folders.h"
#include "host/log.h"
#include "xess_hlsl.h"

namespace gpu {

namespace {

// Upscales a finished scene with XeSS, all of it driven by RunXess. That method pairs the scene's
// colour and depth targets, makes sure the colour has been taken, has InitXess prepare the library
// and its textures, has XessMotion draw the motion vectors and then executes the library on the
// command list. InitXess must come before the per-scene textures, which take their sizes from what
// it stores in xess_. Two flags there link the steps: off stops InitXess from then on, and
// resetHistory stays set until an execution succeeds, telling the library to ignore earlier
// frames.
bool Switch(const char* name) { return std::getenv(name) != nullptr; }

// The variable counts as set whatever its value, and it is read once, so changing it while the
// program runs has no effect.
bool NoMotion() {
  static const bool set = Switch("XBE_XESS_NO_MOTION");
  return set;
}

// The library's functions are stored as untyped addresses, and this gives them their type at the
// call. Nothing checks it, so T has to match the export exactly.
template <typename T>
T Entry(void* address) {
  return reinterpret_cast<T>(address);
}

const float Zero[4] = {0, 0, 0, 0};
const float NoObject[4] = {0, 0, -1, 0};

}  // namespace

// Clearing the context makes a second call harmless. As loadTried stays set, InitXess then returns
// false instead of loading the library again.
void D3D12Backend::ReleaseXess() {
  // After the GPU is idle; the library stays loaded.
  if (xess_.context && xess_.destroy) Entry<xess::DestroyContextFn>(xess_.destroy)(xess_.context);
  xess_.context = nullptr;
}

// True as soon as the mode is selected, even before the library has been loaded, and false after a
// failure that set off.
bool D3D12Backend::XessActive() const { return UpscalerMode == 2 && !xess_.off; }

void D3D12Backend::XessOff(const char* reason, long code) {
  Log(LogWarning, "d3d12: XeSS is off, %s (%d)", reason, int(code));
  xess_.off = true;
}

bool D3D12Backend::LoadXess() {
  // Set before the attempt, so a missing library or function is not searched for again on each
  // frame.
  xess_.loadTried = true;
  // By full path from the executable's folder only, never through the
  // general search path.
  const std::filesystem::path folder = xess_.folder.empty() ? GetExecutableFolder() : std::filesystem::path(xess_.folder);
  // A folder set in xess_ takes the place of the executable's own.
  const std::filesystem::path path = folder / L"libxess.dll";
  Log(LogInfo, "d3d12: XeSS library %s", path.string().c_str());
  xess_.module = LoadLibraryExW(path.wstring().c_str(), nullptr,
                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!xess_.module) {
    XessOff("libxess.dll is not beside the executable", long(GetLastError()));
    return false;
  }
  auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(xess_.module, name)); };
  xess_.create = find("xessD3D12CreateContext");
  xess_.init = find("xessD3D12Init");
  xess_.execute = find("xessD3D12Execute");
  xess_.destroy = find("xessDestroyContext");
  xess_.version = find("xessGetVersion");
  // The version function is left out of this test because it serves the log alone and is checked
  // before its call.
  if (!xess_.create || !xess_.init || !xess_.execute || !xess_.destroy) {
    XessOff("libxess.dll lacks the D3D12 functions", 0);
    return false;
  }
  xess::Handle context = nullptr;
  const xess::Result created = Entry<xess::CreateContextFn>(xess_.create)(device_.Get(), &context);
  // Negative results are errors. A positive one is a warning: the context is still used, and the
  // log line below adds the note about the driver.
  if (created < 0 || !context) {
    XessOff("this GPU or its driver cannot run it", created);
    return false;
  }
  xess_.context = context;
  xess::Version version = {};
  if (xess_.version) Entry<xess::GetVersionFn>(xess_.version)(&version);
  Log(LogInfo, "d3d12: XeSS %u.%u.%u%s", version.major, version.minor, version.patch,
      created != 0 ? ", Intel asks for a newer driver" : "");
  return true;
}

// Brings the library and its textures to the given sizes and returns false if XeSS cannot run. A
// new output size or quality starts the library again; a new render size alone just replaces the
// textures.
bool D3D12Backend::InitXess(uint32_t renderWidth, uint32_t renderHeight, uint32_t outputWidth, uint32_t outputHeight) {
  if (xess_.off) return false;
  if (!xess_.loadTried && !LoadXess()) return false;
  if (!xess_.context) return false;
  const uint32_t quality = d3d12::XessQuality(renderWidth, renderHeight, outputWidth, outputHeight);
  const bool same = xess_.outputWidth == outputWidth && xess_.outputHeight == outputHeight && xess_.quality == quality;
  if (!xess_.initialised || !same) {
    // Frames already submitted may still be using the context, so the open commands are submitted
    // and the fences of the slots waited for before it is initialised again.
    if (xess_.initialised) {
      Submit(true);
      for (const FrameSlot& slot : slots_)
        if (slot.fenceValue) WaitFenceValue(slot.fenceValue);
    }
    xess::InitParams params = {};
    params.outputResolution = {outputWidth, outputHeight};
    params.qualitySetting = int32_t(quality);
    params.initFlags = xess::InvertedDepth | xess::LdrInputColour;
    const xess::Result result = Entry<xess::InitFn>(xess_.init)(xess_.context, &params);
    if (result < 0) {
      XessOff("it would not start", result);
      return false;
    }
    Log(LogInfo, "d3d12: XeSS from %ux%u to %ux%u, preset %d", renderWidth, renderHeight, outputWidth, outputHeight,
        int(quality) - 100);
    xess_.outputWidth = outputWidth;
    xess_.outputHeight = outputHeight;
    xess_.quality = quality;
    xess_.initialised = true;
    xess_.resetHistory = true;
    // The output textures in xess_.frames still have the old output size. A render size of 0 makes
    // the next test fail, so they are replaced even if the render size is unchanged.
    xess_.renderWidth = xess_.renderHeight = 0;
  }
  if (renderWidth == xess_.renderWidth && renderHeight == xess_.renderHeight && xess_.motion.resource) return true;

  // Earlier frames may still read these textures, so the slot keeps references to them before the
  // map is cleared.
  for (auto& [address, entry] : xess_.frames)
    for (OutputTexture* texture : {&entry.colour, &entry.output})
      if (texture->resource) Slot().deferred.push_back(texture->resource);
  xess_.frames.clear();
  for (OutputTexture* texture : {&xess_.motion, &xess_.objects})
    if (texture->resource) Slot().deferred.push_back(texture->resource);
  if (!EnsureOutputTexture(xess_.motion, renderWidth, renderHeight, DXGI_FORMAT_R16G16_FLOAT, rtv::XessMotion, true,
                           Zero)) {
    XessOff("no memory for its motion vectors", 0);
    return false;
  }
  if (!EnsureOutputTexture(xess_.objects, renderWidth, renderHeight, DXGI_FORMAT_R16G16B16A16_FLOAT,
                           rtv::XessObjects, true, NoObject)) {
    XessOff("no memory for its motion vectors", 1);
    return false;
  }
  // Stored after both textures exist, so the early return above cannot accept a half-finished set.
  // The history belongs to the old size and has to be dropped.
  xess_.renderWidth = renderWidth;
  xess_.renderHeight = renderHeight;
  xess_.resetHistory = true;
  return true;
}

// Leaves either both textures or neither, so a later call starts cleanly. A failure here skips the
// frame but does not switch XeSS off.
bool D3D12Backend::EnsureXessFrameResources(XessFrame& entry) {
  if (entry.colour.resource && entry.output.resource) return true;
  if (EnsureOutputTexture(entry.colour, xess_.renderWidth, xess_.renderHeight, DXGI_FORMAT_R16G16B16A16_FLOAT,
                          rtv::None, true, Zero) &&
      EnsureOutputTexture(entry.output, xess_.outputWidth, xess_.outputHeight, DXGI_FORMAT_R16G16B16A16_FLOAT,
                          rtv::Unordered, false, nullptr))
    return true;
  entry.colour.resource.Reset();
  entry.output.resource.Reset();
  static std::atomic<uint32_t> messages{0};
  if (messages.fetch_add(1) < 1) Log(LogVerbose, "d3d12: XeSS has no memory for a frame");
  return false;
}

// Draws the motion vectors at render size and returns whether the pass succeeded. Motion can be
// worked out from depth if this scene and the one before it both have a camera; otherwise the
// matrix is zero and the shader is told so.
bool D3D12Backend::XessMotion(TargetRecord& colour, TargetRecord& depth) {
  const d3d12::SceneTransforms::Entry* camera = xess_.transforms.Camera();
  d3d12::Matrix4 reprojection = {};
  // Reads previousCamera before it is overwritten with this scene's camera below; the other way
  // round, the scene would be compared with itself and show no camera motion.
  const bool fromDepth = xess_.previousValid && camera && !NoMotion() &&
                         d3d12::ComputeXessCamera(camera->matrix, xess_.previousCamera, xess_.wDepth, reprojection);
  if (!fromDepth) reprojection = {};
  xess_.motionFromDepth = fromDepth;
  xess_.previousValid = camera != nullptr;
  if (camera) xess_.previousCamera = camera->matrix;

  // The pass reads depth in a pixel shader, and the library reads it later outside one. With both
  // states set here, RunXess needs no further transition for depth.
  const uint32_t all = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  Transition(depth.resource.Get(), depth.state, all);
  Transition(xess_.motion.resource.Get(), xess_.motion.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  Transition(xess_.objects.resource.Get(), xess_.objects.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  // Host pixels per guest pixel. The jitter is held in host pixels, so 0.5 on a target 640 wide
  // held at 1280 becomes 0.5 / 2 = 0.25 for the shader.
  const float s = float(colour.hostWidth) / float(colour.width);
  // The order must match the constants the shader declares. The seventh value selects the depth
  // handling: 0 for z, 1 for w and 2 when there is no motion from depth.
  float constants[28] = {float(colour.hostWidth), float(colour.hostHeight), float(colour.width), float(colour.height),
                         xess_.jitter[0] / s, xess_.jitter[1] / s, fromDepth ? (xess_.wDepth ? 1.0f : 0.0f) : 2.0f,
                         xess_.depthScale, xess_.zparams[0], xess_.zparams[1], xess_.objectDraws > 0 ? 1.0f : 0.0f, 0};
  // The matrix follows the first 12 values row by row: row 2, element 1 lands at 12 + 8 + 1 = 21,
  // and the last element fills place 27.
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 4; ++i) constants[12 + r * 4 + i] = float(reprojection[r][i]);
  ID3D12Resource* const textures[3] = {depth.resource.Get(), xess_.objects.resource.Get(), nullptr};
  const int32_t formats[3] = {int32_t(DepthShaderFormat), DXGI_FORMAT_R16G16B16A16_FLOAT,
                              DXGI_FORMAT_B8G8R8A8_UNORM};
  return FullscreenPass(kXessHlsl, "mv", DXGI_FORMAT_R16G16_FLOAT, RenderTargetView(rtv::XessMotion),
                        colour.hostWidth, colour.hostHeight, textures, formats, constants, 28, -1.0f);
}

void D3D12Backend::RunXess(const char* where) {
  d3d12::XessScene& scene = xess_.tracker.scene;
  // Set before the checks, so a scene that is skipped below also counts as run.
  scene.ran = true;
  TargetRecord* colour = FindTarget(xess_.colour, false);
  TargetRecord* depth = xess_.depth.header ? FindTarget(xess_.depth, true) : nullptr;
  if (!colour || !depth || colour->hostWidth != depth->hostWidth || colour->hostHeight != depth->hostHeight) {
    static std::atomic<uint32_t> messages{0};
    if (messages.fetch_add(1) < 3) Log(LogVerbose, "d3d12: XeSS skips a frame, its colour and depth targets do not pair");
    // The library misses this frame, so its history would no longer line up with the next one.
    xess_.resetHistory = true;
    return;
  }
  const d3d12::OutputRect r = d3d12::ComputeOutputRect(windowWidth_, windowHeight_, IsWidescreen());
  // XeSS is used for enlarging alone: a 1280x720 scene shown in a 1024x768 area is left alone
  // because its width would shrink.
  if (!r.width || !r.height || r.width < colour->hostWidth || r.height < colour->hostHeight) return;
  // A take that did not draw left an older colour: a take now would see
  // what was drawn over the scene since.
  if (xess_.takeFailed) return;
  // A colour that was taken earlier is used as it is when nothing has been drawn into the scene
  // since.
  if ((!scene.taken || scene.drawsSinceTaken > 0) && !TakeXessScene()) return;
  if (!InitXess(colour->hostWidth, colour->hostHeight, r.width, r.height)) return;
  XessFrame& entry = xess_.frames[scene.address];
  if (!EnsureXessFrameResources(entry)) return;
  if (!XessMotion(*colour, *depth)) {
    UpscalerPassFailed("XeSS motion");
    entry.valid = false;
    xess_.resetHistory = true;
    return;
  }

  const uint32_t all = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  // The library reads its inputs as shader resources and writes the output through unordered
  // access, so these states must be in place before the call.
  Transition(entry.colour.resource.Get(), entry.colour.state, all);
  Transition(xess_.motion.resource.Get(), xess_.motion.state, all);
  Transition(entry.output.resource.Get(), entry.output.state, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  xess::ExecuteParams params = {};
  params.colour = entry.colour.resource.Get();
  params.velocity = xess_.motion.resource.Get();
  params.depth = depth->resource.Get();
  params.output = entry.output.resource.Get();
  // Passed in pixels of the input image, without the division XessMotion makes for its shader.
  params.jitterX = xess_.jitter[0];
  params.jitterY = xess_.jitter[1];
  params.exposure = 1.0f;
  params.resetHistory = xess_.resetHistory ? 1 : 0;
  params.inputWidth = colour->hostWidth;
  params.inputHeight = colour->hostHeight;
  const xess::Result result = Entry<xess::ExecuteFn>(xess_.execute)(xess_.context, list_.Get(), &params);
  // XeSS binds heaps and a root signature of its own.
  ResetBindings();
  // Forgets the recorded output as well, so that a later pass sets its target again instead of
  // relying on what was bound before the library ran.
  output_ = OutputBinding();
  if (result < 0) {
    Log(LogWarning, "d3d12: XeSS is off, it failed on a frame (%d)", int(result));
    xess_.off = true;
    return;
  }
  // Cleared after a successful run alone, so a reset asked for before a skipped or failed frame
  // still reaches the library.
  xess_.resetHistory = false;
  entry.valid = true;
  const uint64_t count = ++xess_.executions;
  // Logs the first 6 runs, then runs 1800, 3600 and so on, and each run while a capture is open.
  if (count <= 6 || count % 1800 == 0 || capture_.file) {
    const d3d12::SceneTransforms::Entry* camera = xess_.transforms.Camera();
    Log(LogVerbose,
        "d3d12: XeSS frame %llu at %s: %u scene draws, %u with a plain transform, %zu transforms, the camera has "
        "%llu of %llu vertices, %s, %s depth, jitter %.2f %.2f, %u draws wrote their own motion",
        static_cast<unsigned long long>(count), where, scene.draws, scene.plainDraws, xess_.transforms.byKey.size(),
        static_cast<unsigned long long>(camera ? camera->vertices : 0),
        static_cast<unsigned long long>(xess_.transforms.AllVertices()),
        xess_.motionFromDepth ? "motion from depth" : "no motion", xess_.wDepth ? "w" : "z", xess_.jitter[0],
        xess_.jitter[1], xess_.objectDraws);
  }
}

}  // namespace gpu

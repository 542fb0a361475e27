// XeSS's view of the guest's frame: the 3D scene followed across the render
// targets from the replayed clears and draws (the decisions are the scene
// tracker's), its colour taken when its 3D part ends, and the transforms of
// its draws that give the camera.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cmath>
#include <cstdlib>

#include "gpu/graphics_settings.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/draw_constants.h"
#include "gpu/texture_formats.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "kernel/memory.h"
#include "xess_hlsl.h"

namespace gpu {

namespace {

constexpr uint32_t ZEnable = 143;  // D3DRS_ZENABLE: 0 off, 1 z-buffer, 2 w-buffer

bool NoJitter() {
  static const bool set = std::getenv("XBE_XESS_NO_JITTER") != nullptr;
  return set;
}

// Whether one of the draw's stage textures is the guest image at address.
bool SamplesImage(const DrawState& state, uint32_t address) {
  // A header of 0 is an empty stage and is skipped. Addresses are compared in virtual form because
  // the tracker stores its scene address that way.
  for (uint32_t header : state.textures) {
    texturedumper::TextureDesc desc;
    if (header && DescribeGuestTexture(header, desc) && kernel::PhysicalToVirtual(desc.data) == address) return true;
  }
  return false;
}

}  // namespace

// Turns one guest clear or draw into a SceneCall for the tracker, which calls back into this class
// through *this. clearFlags of 0 means the call is a draw.
void D3D12Backend::TrackXessScene(const DrawState& state, uint32_t clearFlags) {
  if (UpscalerMode != 2) {
    // The address test limits this cleanup to a tracked scene. Invalidating the kept frames and
    // asking for a history reset stops old images from being used once the mode returns to 2.
    if (xess_.tracker.scene.address) {
      xess_.tracker.Forget();
      xess_.resetHistory = true;
      for (auto& [address, entry] : xess_.frames) entry.valid = false;
    }
    return;
  }
  if (xess_.off || !state.target.header) return;
  const SurfaceSize size = GuestSurfaceSize(state.target);
  // Just targets of the guest's own frame size can hold the scene, so calls on other sizes never
  // reach the tracker.
  if (size.width != guestWidth_ || size.height != guestHeight_) return;
  d3d12::SceneCall call;
  call.clear = clearFlags != 0;
  call.clearFlags = clearFlags;
  // Both z-buffer (1) and w-buffer (2) count as depth tested.
  call.depthTested = !call.clear && state.renderStates[ZEnable] != 0;
  call.target = kernel::PhysicalToVirtual(state.target.data);
  // Texture descriptions are looked up only for an untested draw into another target, the one case
  // where reading the scene as a texture is asked about.
  if (!call.clear && !call.depthTested && call.target != xess_.tracker.scene.address)
    call.samplesScene = SamplesImage(state, xess_.tracker.scene.address);
  // BeginScene reads the draw's target through this pointer during Track. It points at the
  // caller's state, so it is cleared again before returning.
  trackedState_ = &state;
  xess_.tracker.Track(call, *this);
  trackedState_ = nullptr;
}

// The result says whether the address has an entry, and valid whether that entry's content is
// usable. A missing entry gives false for both.
bool D3D12Backend::FrameEntry(uint32_t address, bool& valid) {
  auto found = xess_.frames.find(address);
  valid = found != xess_.frames.end() && found->second.valid;
  return found != xess_.frames.end();
}

// Rekeys a frame's textures when its image moves to another address. An unknown source or an equal
// address changes nothing.
void D3D12Backend::MoveFrameEntry(uint32_t from, uint32_t to) {
  auto found = xess_.frames.find(from);
  if (found == xess_.frames.end() || from == to) return;
  // Moved out before the erase, which destroys the entry; the lookup of the destination may then
  // insert into the map.
  XessFrame moved = std::move(found->second);
  xess_.frames.erase(found);
  XessFrame& old = xess_.frames[to];
  // Recorded commands may still use the replaced entry's textures, so the frame slot keeps
  // references to them beyond the assignment below.
  for (OutputTexture* texture : {&old.colour, &old.output})
    if (texture->resource) Slot().deferred.push_back(texture->resource);
  old = std::move(moved);
}

// Resets the per-scene state for a scene at address. A continued scene keeps its recorded objects,
// its object-motion texture and its jitter phase, so these advance once per new scene.
void D3D12Backend::BeginScene(uint32_t address, bool continued) {
  d3d12::XessScene& scene = xess_.tracker.scene;
  xess_.colour = trackedState_ ? trackedState_->target : SurfaceRef();
  xess_.depth = SurfaceRef();
  xess_.transforms.Clear();
  xess_.jitter = {0, 0};
  xess_.takeFailed = false;
  auto found = xess_.frames.find(address);
  // Whatever the entry holds belongs to an earlier scene until a new colour is taken.
  if (found != xess_.frames.end()) found->second.valid = false;
  const d3d12::OutputRect r = d3d12::ComputeOutputRect(windowWidth_, windowHeight_, IsWidescreen());
  const uint32_t rw = uint32_t(std::max(1L, lroundf(float(guestWidth_) * renderScale_)));
  const uint32_t rh = uint32_t(std::max(1L, lroundf(float(guestHeight_) * renderScale_)));
  // XeSS must not shrink the image. With a 640 by 480 guest at scale 1.5 the render size is 960 by
  // 720, so an output of 1440 by 1080 is eligible and one of 800 by 600 is not.
  scene.eligible = r.width >= rw && r.height >= rh;
  if (!scene.eligible) {
    xess_.resetHistory = true;
    return;
  }
  if (continued) return;
  // The last scene's objects become the ones ClassifyXessDraw matches against. The explicit clear
  // is needed because a moved-from container has no guaranteed content.
  xess_.objectsBefore = std::move(xess_.objectsNow);
  xess_.objectsNow.clear();
  xess_.objectDraws = 0;
  if (xess_.objects.resource) {
    Transition(xess_.objects.resource.Get(), xess_.objects.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    // The value of a pixel no object draw has covered. Without this clear, motion from the
    // previous scene would remain there.
    const float none[4] = {0, 0, -1, 0};
    list_->ClearRenderTargetView(RenderTargetView(rtv::XessObjects), none, 0, nullptr);
  }
  ++xess_.phase;
  if (!NoJitter()) xess_.jitter = d3d12::JitterFor(xess_.phase, d3d12::JitterPhases(r.width, r.height, rw, rh));
}

// Copies the scene's colour into the frame entry of its address. It may run several times in a
// scene, each copy replacing the one before.
bool D3D12Backend::TakeXessScene() {
  d3d12::XessScene& scene = xess_.tracker.scene;
  // After 16 copies the last one stands, and the call still reports success.
  if (scene.takes > 15) return true;
  TargetRecord* colour = FindTarget(xess_.colour, false);
  const d3d12::OutputRect r = d3d12::ComputeOutputRect(windowWidth_, windowHeight_, IsWidescreen());
  if (!colour || !r.width || !r.height || r.width < colour->hostWidth || r.height < colour->hostHeight) return false;
  if (!InitXess(colour->hostWidth, colour->hostHeight, r.width, r.height)) return false;
  XessFrame& entry = xess_.frames[scene.address];
  if (!EnsureXessFrameResources(entry)) return false;
  // The pass samples the scene and writes the entry's texture, so both need their states before it
  // is recorded.
  Transition(colour->resource.Get(), colour->state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  Transition(entry.colour.resource.Get(), entry.colour.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  // One descriptor serves the entries of all addresses, so it is rewritten for the texture of this
  // take.
  device_->CreateRenderTargetView(entry.colour.resource.Get(), nullptr, RenderTargetView(rtv::XessColour));
  ID3D12Resource* const textures[3] = {colour->resource.Get(), nullptr, nullptr};
  const int32_t formats[3] = {int32_t(colour->format), DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM};
  const float zero[8] = {};
  xess_.takeFailed = !FullscreenPass(kXessHlsl, "lin", DXGI_FORMAT_R16G16B16A16_FLOAT,
                                     RenderTargetView(rtv::XessColour), colour->hostWidth, colour->hostHeight,
                                     textures, formats, zero, 8, -1.0f);
  if (xess_.takeFailed) {
    // The input holds an older frame's colour.
    UpscalerPassFailed("XeSS colour");
    entry.valid = false;
    xess_.resetHistory = true;
    return false;
  }
  ++scene.takes;
  // Restarts the count, so it covers draws made after this copy.
  scene.drawsSinceTaken = 0;
  scene.taken = true;
  return true;
}

// Collects depth settings and the vertex transform from a draw into the current scene. The filters
// come before CountDraw, so rejected draws are not counted.
void D3D12Backend::RecordXessTransform(const DrawState& state, const VertexShaderKey& vsKey,
                                       const DrawConstants& constants, uint32_t vertexCount) {
  d3d12::XessScene& scene = xess_.tracker.scene;
  if (!scene.eligible || scene.presented || !scene.address || !XessActive()) return;
  if (!state.target.header || kernel::PhysicalToVirtual(state.target.data) != scene.address) return;
  if (!state.renderStates[ZEnable] || !vsKey.isProgram || !state.vertexShader) return;
  if (!xess_.tracker.CountDraw()) return;
  // The first counted draw fixes the scene's depth surface, which BeginScene emptied. The depth
  // mode, scale and zparams below are overwritten by each later one.
  if (!xess_.depth.header) xess_.depth = state.depthSurface;
  xess_.wDepth = state.renderStates[ZEnable] == 2;
  xess_.depthScale = state.depthScale;
  xess_.zparams[0] = constants.zparams[0];
  xess_.zparams[1] = constants.zparams[1];

  const VertexShader& shader = *state.vertexShader;
  // Each program is scanned once per hash. Failed scans are cached too, so they are not repeated
  // for every draw.
  auto found = xess_.scans.find(shader.programHash);
  if (found == xess_.scans.end()) {
    VertexProgramUsage usage;
    const bool plain = ScanVertexProgramUsage(shader.programWords, &usage);
    found = xess_.scans.emplace(shader.programHash, std::make_pair(plain, usage)).first;
  }
  // Such a draw has already been counted and has set the depth state; it just adds no transform.
  if (!found->second.first) return;
  const VertexProgramUsage& usage = found->second.second;
  // An index outside the 192 constants, such as a negative one, reads constant 0 instead of memory
  // beyond the array.
  auto row = [&](int32_t index) { return state.constants[index >= 0 && index < 192 ? index : 0]; };
  const d3d12::TransformConstants c = {{row(usage.rows[0]), row(usage.rows[1]), row(usage.rows[2]), row(usage.rows[3])},
                                       row(usage.scale),
                                       row(usage.offset),
                                       usage.scaleWritesW != 0};
  ++scene.plainDraws;
  xess_.transforms.Add(d3d12::TransformKey(c), c, vertexCount);
}

void D3D12Backend::XessPresentCheck(uint32_t address) {
  const d3d12::XessScene& scene = xess_.tracker.scene;
  // scene refers to the live tracker state, which PresentCheck may change, so the counts are
  // copied first.
  const uint32_t late = scene.drawsAfterRun, clears = scene.depthClears;
  if (xess_.tracker.PresentCheck(address, *this)) {
    static std::atomic<uint32_t> messages{0};
    // fetch_add returns the old count, so 0 to 5 pass and six messages are logged at most.
    if (messages.fetch_add(1) < 6)
      Log(LogVerbose, "d3d12: XeSS frame had %u depth tested draws after its scene was taken, %u depth clears inside",
          late, clears);
  }
}

}  // namespace gpu

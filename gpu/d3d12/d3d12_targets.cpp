// The target cache: one host resource per guest colour or depth surface, at
// the render scale, with the record of when each address was last used, and
// the resource-state barriers every use goes through; a change of render
// scale makes every target again at the new scale from its old contents.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cmath>
#include <cstring>

#include "gpu/guest_hash.h"
#include "gpu/guest_rows.h"
#include "gpu/guest_memory.h"
#include "gpu/host_limits.h"
#include "gpu/perf_stats.h"
#include "gpu/texture_formats.h"
#include "gpu/write_stamps.h"
#include "kernel/memory.h"

namespace gpu {

// The state is the caller's own tracked value, taken by reference and updated as the barrier is
// recorded, so it describes the resource at this point of the command list and not what the GPU
// has reached. A barrier put on the list without this function would leave that value wrong, and
// the next StateBefore with it. Equal states record nothing, since D3D12 rejects a transition from
// a state to itself.
void D3D12Backend::Transition(ID3D12Resource* resource, uint32_t& state, uint32_t wanted) {
  if (!resource || state == wanted) return;
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = D3D12_RESOURCE_STATES(state);
  barrier.Transition.StateAfter = D3D12_RESOURCE_STATES(wanted);
  list_->ResourceBarrier(1, &barrier);
  state = wanted;
}

// Steps through the heap by the descriptor increment: index 3 with an increment of 32 gives a
// handle 96 bytes past the start. The index is not checked here; it has to be one taken from the
// free list.
D3D12_CPU_DESCRIPTOR_HANDLE D3D12Backend::RenderTargetView(uint32_t index) const {
  D3D12_CPU_DESCRIPTOR_HANDLE handle = rtvHeap_->GetCPUDescriptorHandleForHeapStart();
  handle.ptr += size_t(index) * rtvIncrement_;
  return handle;
}

D3D12_CPU_DESCRIPTOR_HANDLE D3D12Backend::DepthStencilView(uint32_t index) const {
  D3D12_CPU_DESCRIPTOR_HANDLE handle = dsvHeap_->GetCPUDescriptorHandleForHeapStart();
  handle.ptr += size_t(index) * dsvIncrement_;
  return handle;
}

// The four-entry ring spares the map write when a surface is noted again and again within a frame.
// It is only a shortcut: a fifth address in the frame overwrites the first entry, and if the first
// address then returns, the same frame number is simply stored again.
void D3D12Backend::NoteTargetUse(uint32_t address) {
  for (const UseEntry& entry : useRing_)
    if (entry.address == address && entry.frame == frameCounter_) return;
  lastUse_[address] = frameCounter_;
  useRing_[useRingPosition_ & 3] = {address, frameCounter_};
  ++useRingPosition_;
}

// An address that was never noted gives all ones, which is not a frame number; test for it before
// working out an age.
uint64_t D3D12Backend::LastTargetUse(uint32_t address) const {
  auto found = lastUse_.find(address);
  return found == lastUse_.end() ? ~0ull : found->second;
}

// Has three outcomes: no record (null, hit false), a usable record (hit true), and a record under
// the key whose size differs (non-null, hit false), which EnsureTarget retires. The key, address
// and size are filled in on a miss too, as EnsureTarget builds the new record from them.
D3D12Backend::TargetRecord* D3D12Backend::LookupTarget(const SurfaceRef& ref, bool isDepth, uint64_t& key, bool& hit,
                                                       uint32_t& address, uint32_t& width, uint32_t& height) {
  address = kernel::PhysicalToVirtual(ref.data);
  const SurfaceSize size = GuestSurfaceSize(ref);
  width = size.width;
  height = size.height;
  key = TargetKey(address, isDepth ? 1 : 0, width, height, guestWidth_, guestHeight_);
  auto found = targets_.find(key);
  if (found == targets_.end()) {
    hit = false;
    return nullptr;
  }
  hit = found->second.width == width && found->second.height == height;
  return &found->second;
}

// Looks up without creating: a miss gives null and, unlike in EnsureTarget, does not count as a
// use of the address.
D3D12Backend::TargetRecord* D3D12Backend::FindTarget(const SurfaceRef& ref, bool isDepth) {
  if (!ref.header || !initialised_) return nullptr;
  uint64_t key = 0;
  bool hit = false;
  uint32_t address = 0, width = 0, height = 0;
  TargetRecord* record = LookupTarget(ref, isDepth, key, hit, address, width, height);
  if (!hit) return nullptr;
  NoteTargetUse(address);
  return record;
}

// The view index is free again at once while the resource is held back: D3D12 reads render target
// and depth descriptors when a command is recorded, but the resource itself must outlive the GPU's
// work.
void D3D12Backend::RetireTarget(uint64_t key) {
  auto found = targets_.find(key);
  if (found == targets_.end()) return;
  TargetRecord& old = found->second;
  // Both pointers are dropped even if only one matches, because the erase below destroys the
  // record they may point to.
  if (boundColour_ == &old || boundDepth_ == &old) boundColour_ = boundDepth_ = nullptr;
  (old.isDepth ? freeDsvs_ : freeRtvs_).push_back(old.viewIndex);
  Slot().deferred.push_back(old.resource);
  if (old.samplingCopy) Slot().deferred.push_back(old.samplingCopy);
  targets_.erase(found);
}

D3D12Backend::TargetRecord* D3D12Backend::EnsureTarget(const SurfaceRef& ref, bool isDepth) {
  if (!ref.header || !initialised_) return nullptr;
  uint64_t key = 0;
  bool hit = false;
  uint32_t address = 0, width = 0, height = 0;
  TargetRecord* existing = LookupTarget(ref, isDepth, key, hit, address, width, height);
  // Noted before the outcome is known, so the address counts as used in this frame even if no
  // target can be made.
  NoteTargetUse(address);
  if (hit) {
    // The format is part of neither the key nor the size test, so a surface whose format has
    // changed still hits and the record is given the present code.
    FollowSurfaceFormat(*existing, SurfaceFormatCode(ref.format));
    return existing;
  }
  // Retiring comes first so that the old record's view index is back in the free list before that
  // list is tested.
  if (existing) RetireTarget(key);

  std::vector<uint32_t>& freeViews = isDepth ? freeDsvs_ : freeRtvs_;
  if (freeViews.empty()) return nullptr;  // every view slot is held: nothing is made
  TargetRecord record;
  record.isDepth = isDepth;
  record.width = width;
  record.height = height;
  // The record keeps both sizes: lookups compare the guest size, so a new render scale causes no
  // misses, while viewports use the host size.
  const HostExtent host = FitTargetHostSize(width, height, renderScale_, D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION);
  record.hostWidth = host.width;
  record.hostHeight = host.height;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = record.hostWidth;
  desc.Height = record.hostHeight;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  // Apart from the format this stays zero, which matches the clears recorded below; D3D12 clears
  // fastest when the values agree.
  D3D12_CLEAR_VALUE clear = {};
  if (isDepth) {
    desc.Format = DXGI_FORMAT(DepthTypelessFormat);
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
    clear.Format = DXGI_FORMAT(DepthViewFormat);
    record.state = D3D12_RESOURCE_STATE_DEPTH_WRITE;
  } else {
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    clear.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    record.state = D3D12_RESOURCE_STATE_RENDER_TARGET;
  }
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATES(record.state),
                                              &clear, IID_PPV_ARGS(&record.resource))))
    return nullptr;
  ++Perf().newTargets;
  // Taken only once the resource exists, so a failed creation loses no view index.
  record.viewIndex = freeViews.back();
  freeViews.pop_back();
  if (isDepth) {
    D3D12_DEPTH_STENCIL_VIEW_DESC view = {};
    view.Format = DXGI_FORMAT(DepthViewFormat);
    view.ViewDimension = D3D12_DSV_DIMENSION_TEXTURE2D;
    device_->CreateDepthStencilView(record.resource.Get(), &view, DepthStencilView(record.viewIndex));
    // Depth 0 is the far plane of the reversed depth every draw uses.
    list_->ClearDepthStencilView(DepthStencilView(record.viewIndex),
                                 D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 0.0f, 0, 0, nullptr);
  } else {
    device_->CreateRenderTargetView(record.resource.Get(), nullptr, RenderTargetView(record.viewIndex));
    const float black[4] = {0, 0, 0, 0};
    list_->ClearRenderTargetView(RenderTargetView(record.viewIndex), black, 0, nullptr);
  }
  record.dataAddress = address;
  record.guestFormat = SurfaceFormatCode(ref.format);
  // The order matters: the byte size is worked out from the format code just stored, and the hash
  // covers exactly that many bytes. Guest memory is only hashed here, not uploaded; the new target
  // starts from its clear.
  record.byteSize = TargetByteSize(isDepth, width, height, record.guestFormat);
  record.lastWriteStamp = GetWriteStamp(address);
  record.contentHash = HashGuestRange(address, record.byteSize);
  // The key is free at this point, as a mismatched record was retired above; emplace would
  // otherwise keep the old record and drop the new one.
  return &targets_.emplace(key, std::move(record)).first->second;
}

// Gives a copy that shaders can read while the target itself is drawn to. The copy is made once
// and refreshed on each call. The target is left in the copy-source state, so it must go through
// Transition, as SetOutput does, before it is drawn to again.
ID3D12Resource* D3D12Backend::CopyTarget(TargetRecord& record) {
  if (!record.samplingCopy) {
    D3D12_RESOURCE_DESC desc = record.resource->GetDesc();
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                nullptr, IID_PPV_ARGS(&record.samplingCopy))))
      return nullptr;
    record.samplingState = D3D12_RESOURCE_STATE_COPY_DEST;
  }
  Transition(record.resource.Get(), record.state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  // Records nothing on the first call, when the copy is newly made in this state; later calls
  // bring it back from the shader-read state.
  Transition(record.samplingCopy.Get(), record.samplingState, D3D12_RESOURCE_STATE_COPY_DEST);
  list_->CopyResource(record.samplingCopy.Get(), record.resource.Get());
  Transition(record.samplingCopy.Get(), record.samplingState, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  return record.samplingCopy.Get();
}

// Before initialisation only the scale is stored, for EnsureTarget to use later. Afterwards the
// callback swaps a new resource into the existing record, so its key and guest size stay as they
// are.
void D3D12Backend::RescaleTargets(float scale) {
  renderScale_ = scale;
  if (!initialised_) return;
  // The old resources go when the frame slot retires.
  RemakeTargetsAtScale(targets_, scale, D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION,
                       [this](TargetRecord& target, HostExtent host, uint32_t taps) {
    const uint32_t hostWidth = host.width, hostHeight = host.height;
    std::vector<uint32_t>& freeViews = target.isDepth ? freeDsvs_ : freeRtvs_;
    // The old and new views are held together during the copy, so a spare index is needed. Without
    // one the target keeps its old resource and size.
    if (freeViews.empty()) return;
    const uint32_t flags = target.isDepth ? D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL : D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    const uint32_t state = target.isDepth ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET;
    ComRef<ID3D12Resource> made;
    if (target.isDepth) {
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      D3D12_RESOURCE_DESC desc = target.resource->GetDesc();
      desc.Width = hostWidth;
      desc.Height = hostHeight;
      D3D12_CLEAR_VALUE clear = {};
      clear.Format = DXGI_FORMAT(DepthViewFormat);
      if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATES(state),
                                                  &clear, IID_PPV_ARGS(&made))))
        made = nullptr;
    } else {
      made = CreateTexture(hostWidth, hostHeight, 1, false, target.format, 1, flags, state);
    }
    // Nothing in the target has been changed yet, so a failed creation leaves it whole at its old
    // size.
    if (!made) return;
    // Holds what the copy passes need of the old resource, with its own tracked state, since the
    // target's fields are about to describe the new one.
    TargetRecord old;
    old.isDepth = target.isDepth;
    old.width = target.width;
    old.height = target.height;
    old.hostWidth = target.hostWidth;
    old.hostHeight = target.hostHeight;
    old.dataAddress = target.dataAddress;
    old.format = target.format;
    old.resource = target.resource;
    old.state = target.state;
    old.viewIndex = target.viewIndex;
    target.resource = made;
    target.state = state;
    target.hostWidth = hostWidth;
    target.hostHeight = hostHeight;
    target.viewIndex = freeViews.back();
    freeViews.pop_back();
    // CopyResource needs equal sizes, so the old copy cannot serve the new resource; CopyTarget
    // makes another when next called.
    if (target.samplingCopy) Slot().deferred.push_back(target.samplingCopy);
    target.samplingCopy = nullptr;
    target.samplingState = D3D12_RESOURCE_STATE_COPY_DEST;
    if (target.isDepth) {
      D3D12_DEPTH_STENCIL_VIEW_DESC view = {};
      view.Format = DXGI_FORMAT(DepthViewFormat);
      view.ViewDimension = D3D12_DSV_DIMENSION_TEXTURE2D;
      device_->CreateDepthStencilView(made.Get(), &view, DepthStencilView(target.viewIndex));
      list_->ClearDepthStencilView(DepthStencilView(target.viewIndex), D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                                   0.0f, 0, 0, nullptr);
      // Without a pipeline the old depth is not carried over and the target stays at the clear
      // above.
      if (ID3D12PipelineState* pipeline = DepthCopyPipeline()) CopyDepth(old, target, pipeline);
    } else {
      device_->CreateRenderTargetView(made.Get(), nullptr, RenderTargetView(target.viewIndex));
      Transition(old.resource.Get(), old.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      BindPassOutput(RenderTargetView(target.viewIndex), hostWidth, hostHeight);
      const float uv[4] = {0, 0, 1, 1};
      BlitOptions options;
      options.keepAlpha = 1;
      options.taps = uint8_t(taps);
      options.targetFormat = target.format;
      BlitWithLut(old.resource.Get(), old.format, uv, options);
    }
    (old.isDepth ? freeDsvs_ : freeRtvs_).push_back(old.viewIndex);
    Slot().deferred.push_back(old.resource);
  });
  // The copy passes have changed the list's bindings, and the saved output may name views that
  // were given back. With an empty binding ApplyOutput does nothing until SetOutput is called
  // again.
  output_ = OutputBinding();
  boundColour_ = boundDepth_ = nullptr;
  bound_ = BoundState();
}

}  // namespace gpu

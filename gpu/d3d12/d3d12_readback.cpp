// The game's reads of what it rendered: read-back at once (waiting for the
// GPU), the ring of asynchronous "late" copies that serves locks without
// waiting, the shrinking pass that brings a target to guest size on the GPU,
// and the frame capture's target dumps built from the two.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cstdio>
#include <cstring>

#include "gpu/guest_hash.h"
#include "gpu/guest_rows.h"
#include "gpu/guest_memory.h"
#include "gpu/perf_stats.h"
#include "gpu/copy_rules.h"
#include "host/log.h"
#include "kernel/memory.h"

namespace gpu {

// Brings rendered pixels back into guest memory, and into image files for captures. Lock first
// tries a copy that an earlier StartCopy recorded and the GPU has since finished, falls back to
// the blocking ReadBack, and then starts a new copy for the next lock. Both routes need a
// guest-size image, which GuestSizeSource or StartCopy takes from the target directly or has
// CopyToReadback draw. The ring in lateCopies_ is guarded by lateMutex_, and fence values decide
// which of its slots may be read or reused. Guest memory is checked and written under a
// GuestMemoryHold.
bool D3D12Backend::RefuseMaps = false;

namespace {

constexpr uint64_t StaleFrames = 8;

}  // namespace

// Returns null when there is nothing worth copying: no colour target at the address, or one unused
// for too long. With readBack set, a target not drawn to since the last read-back is refused as
// well.
D3D12Backend::TargetRecord* D3D12Backend::ChooseReadBackTarget(uint32_t address, bool readBack) {
  if (!initialised_) return nullptr;
  auto found = targets_.find(TargetKey(address, 0));
  if (found == targets_.end()) return nullptr;
  TargetRecord& target = found->second;
  if (readBack && !target.drawnSinceReadBack) return nullptr;  // guest memory is current
  const uint64_t used = LastTargetUse(address);
  // An answer of ~0 counts as frame 0, so such a target soon becomes stale. At frame 100 a last
  // use in frame 92 still passes (8) and one in frame 91 does not (9).
  if (frameCounter_ - (used == ~0ull ? 0 : used) > StaleFrames) return nullptr;
  return &target;
}

// The result is in the copy-source state either way. In the second case made holds the reference
// that keeps the returned pointer alive, so the caller must keep it until the GPU has finished.
// Null means the shrinking pass failed.
ID3D12Resource* D3D12Backend::GuestSizeSource(TargetRecord& target, ComRef<ID3D12Resource>& made) {
  if (target.hostWidth == target.width && target.hostHeight == target.height && target.format == 87) {
    Transition(target.resource.Get(), target.state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    return target.resource.Get();
  }
  made = CopyToReadback(target.resource.Get(), target.state, target.format, target.width, target.height,
                        ScaleOptions());
  return made.Get();
}

// Blocks until the GPU has caught up, so Lock uses it only when no late copy can serve. A failure
// leaves guest memory and the target's drawn mark untouched, and a later call tries again.
void D3D12Backend::ReadBack(uint32_t address, uint32_t size) {
  TargetRecord* target = ChooseReadBackTarget(address, true);
  if (!target || !ReadBackFits(target->width, target->height, size, address, GuestPixelBytes(target->guestFormat)))
    return;
  ++Perf().readBacks;
  ScopedPerfTimer timer(&Perf().sync, PerfEnabled());
  if (PerfEnabled()) {
    static std::atomic<uint32_t> messages{0};
    // The counter is shared by all addresses, so the whole run logs at most 16 of these.
    if (messages.fetch_add(1) < 16)
      Log(LogVerbose, "perf: read-back of %08X (%ux%u guest, %ux%u host)", address, target->width, target->height,
          target->hostWidth, target->hostHeight);
  }
  ComRef<ID3D12Resource> made;
  ID3D12Resource* source = GuestSizeSource(*target, made);
  std::vector<uint8_t> rows;
  // MapReadback submits the list and waits, so the target record must not be trusted after it.
  if (!source || !MapReadback(source, target->width, target->height, rows)) {
    static std::atomic<uint32_t> messages{0};
    if (messages.fetch_add(1) < 8)
      Log(LogInfo, "d3d12: %08X could not be read back; guest memory is unchanged", address);
    return;
  }
  // The submit inside may have re-created nothing, but look the record up again.
  target = ChooseReadBackTarget(address, true);
  if (!target) return;
  // After the wait for the GPU another guest thread may have freed the
  // allocation: check, write and hash it in one step under the memory lock,
  // the kept pixels made before it.
  target->writtenBack.resize(size_t(target->width) * target->height);
  const GuestMemoryHold hold;
  uint8_t* guest = GuestWritableSpan(address, size);
  // The allocation is gone or not writable; the target still counts as drawn.
  if (!guest) return;
  // MapReadback has already removed the row padding, hence a pitch of exactly width * 4.
  WriteGuestRows(target->guestFormat, guest, size, rows.data(), target->width * 4, target->width, target->height,
                 &target->writtenBack);
  // Until the next draw to this target, ChooseReadBackTarget now refuses a read-back.
  target->drawnSinceReadBack = 0;
  // Hashed after the write and under the same hold, so the hash describes the pixels just written.
  target->contentHash = HashGuestRange(address, target->byteSize);
}

// The first lock of an address has no copy to take and waits for the GPU. Later ones can get
// pixels that are some frames old in exchange for not waiting.
void D3D12Backend::Lock(uint32_t address, uint32_t size) {
  if (!TakeFinishedCopy(address, size)) ReadBack(address, size);
  StartCopy(address);
}

void D3D12Backend::StartCopy(uint32_t address) {
  TargetRecord* target = ChooseReadBackTarget(address, false);
  if (!target) return;
  ++Perf().lateCopies;
  ScopedPerfTimer timer(&Perf().sync, PerfEnabled());
  // In Lock this comes after the guest memory may have been refreshed, so the hash covers those
  // pixels.
  target->contentHash = HashGuestRange(address, target->byteSize);
  // The kept pixels belong to the blocking path; they would no longer match what late copies
  // write.
  target->writtenBack.clear();
  std::lock_guard<std::mutex> lock(lateMutex_);
  // A new address gets a default entry whose size does not match, and so goes through the reset
  // below.
  LateCopy& entry = lateCopies_[address];
  if (entry.width != target->width || entry.height != target->height || entry.guestFormat != target->guestFormat) {
    if (PerfEnabled()) {
      static std::atomic<uint32_t> messages{0};
      if (messages.fetch_add(1) < 16)
        Log(LogVerbose, "perf: late %08X ring reset, %ux%u -> %ux%u", address, entry.width, entry.height,
            target->width, target->height);
    }
    // The GPU may still be writing to the old buffers, so the frame slot keeps them alive until it
    // retires.
    for (ComRef<ID3D12Resource>& buffer : entry.buffers)
      if (buffer) Slot().deferred.push_back(buffer);
    if (entry.scaled) Slot().deferred.push_back(entry.scaled);
    entry = LateCopy();
    entry.width = target->width;
    entry.height = target->height;
    entry.guestFormat = target->guestFormat;
  }
  const uint32_t slot = entry.next;
  // Rather than wait, this lock starts no copy. The ring does not advance, so the same slot is
  // tried next time; an unused slot has fence 0 and passes.
  if (fence_->GetCompletedValue() < entry.fences[slot]) return;  // that slot's copy is still on its way

  ID3D12Resource* source = nullptr;
  if (target->hostWidth == target->width && target->hostHeight == target->height && target->format == 87) {
    Transition(target->resource.Get(), target->state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    source = target->resource.Get();
  } else {
    ScaleOptions options;
    // The shrunken texture is kept in the entry and drawn over each time, which saves creating one
    // per lock.
    options.reuse = entry.scaled.Get();
    options.reuseState = entry.scaledState;
    ComRef<ID3D12Resource> scaled =
        CopyToReadback(target->resource.Get(), target->state, target->format, target->width, target->height, options);
    if (!scaled) return;
    entry.scaled = scaled;
    // CopyToReadback worked on its own copy of the state, so the state it leaves the texture in is
    // recorded here.
    entry.scaledState = D3D12_RESOURCE_STATE_COPY_SOURCE;
    source = scaled.Get();
  }
  const D3D12_RESOURCE_DESC desc = source->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
  UINT64 total = 0;
  // Rows in the buffer are padded to 256 bytes: at a width of 1000, 4000 bytes of pixels take a
  // pitch of 4096.
  device_->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  if (!entry.buffers[slot]) {
    // Created once per slot and reused until the ring is reset. Readback buffers have to stay in
    // the copy-destination state.
    entry.buffers[slot] = CreateBuffer(D3D12_HEAP_TYPE_READBACK, total, D3D12_RESOURCE_STATE_COPY_DEST);
    if (!entry.buffers[slot]) return;
  }
  D3D12_TEXTURE_COPY_LOCATION from = {}, to = {};
  from.pResource = source;
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  to.pResource = entry.buffers[slot].Get();
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint = footprint;
  list_->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  entry.rowPitch = footprint.Footprint.RowPitch;
  // The copy is only recorded here; the next submit signals this value. With lastFence_ at 41 the
  // slot is marked 42 and counts as finished once the fence reaches it.
  entry.fences[slot] = lastFence_ + 1;
  entry.frames[slot] = frameNumber_.load();
  entry.next = (slot + 1) % 3;
}

// True tells Lock that no blocking read-back is needed, which includes the case where nothing new
// was written.
bool D3D12Backend::TakeFinishedCopy(uint32_t address, uint32_t size) {
  std::lock_guard<std::mutex> lock(lateMutex_);
  auto found = lateCopies_.find(address);
  if (found == lateCopies_.end() || !fence_) return false;
  LateCopy& entry = found->second;
  if (!ReadBackFits(entry.width, entry.height, size, address, GuestPixelBytes(entry.guestFormat))) return false;
  const uint64_t done = fence_->GetCompletedValue();
  const uint64_t now = frameNumber_.load();
  int chosen = -1;
  for (int i = 0; i < 3; ++i) {
    // Picks the newest copy that is finished and less than 5 frames old. With fences 40, 41, 42,
    // done at 41 and all recent, slot 1 wins.
    if (entry.fences[i] && entry.fences[i] <= done && now - entry.frames[i] < 5 &&
        (chosen < 0 || entry.fences[i] > entry.fences[chosen]))
      chosen = i;
  }
  if (chosen < 0) {
    if (PerfEnabled()) {
      static std::atomic<uint32_t> messages{0};
      if (messages.fetch_add(1) < 16)
        Log(LogVerbose, "perf: late %08X nothing finished: done %llu now %llu, slots %llu/%llu %llu/%llu %llu/%llu",
            address, static_cast<unsigned long long>(done), static_cast<unsigned long long>(now),
            static_cast<unsigned long long>(entry.fences[0]), static_cast<unsigned long long>(entry.frames[0]),
            static_cast<unsigned long long>(entry.fences[1]), static_cast<unsigned long long>(entry.frames[1]),
            static_cast<unsigned long long>(entry.fences[2]), static_cast<unsigned long long>(entry.frames[2]));
    }
    return false;
  }
  // Writing the same copy again would overwrite what the guest may have changed there since.
  if (entry.fences[chosen] <= entry.taken) return true;  // the guest has this copy already
  // The last row ends with its pixels, not at the full pitch: width 1000, height 3 and pitch 4096
  // give 2 * 4096 + 4000 = 12192 bytes.
  const D3D12_RANGE range = {0, size_t(entry.rowPitch) * (entry.height - 1) + size_t(entry.width) * 4};
  void* mapped = nullptr;
  // A refused map returns false, which sends Lock to the blocking path.
  if (!entry.buffers[chosen] || RefuseMaps || FAILED(entry.buffers[chosen]->Map(0, &range, &mapped))) return false;
  // The buffer's rows lie at its footprint's pitch; checked and written in
  // one step, since another guest thread may free the allocation.
  {
    const GuestMemoryHold hold;
    if (uint8_t* guest = GuestWritableSpan(address, size))
      WriteGuestRows(entry.guestFormat, guest, size, static_cast<const uint8_t*>(mapped), entry.rowPitch, entry.width,
                     entry.height, nullptr);
  }
  // An empty range tells D3D12 that the CPU wrote nothing to the buffer.
  const D3D12_RANGE none = {0, 0};
  entry.buffers[chosen]->Unmap(0, &none);
  entry.taken = entry.fences[chosen];
  return true;
}

// Despite the name, nothing reaches the CPU here: the source is drawn into a guest-size texture,
// ready to be copied from. The source is left in the shader-resource state, which the caller sees
// through sourceState. Null means no free view slot, no texture or a failed draw.
ComRef<ID3D12Resource> D3D12Backend::CopyToReadback(ID3D12Resource* source, uint32_t& sourceState,
                                                    uint32_t sourceFormat, uint32_t width, uint32_t height,
                                                    const ScaleOptions& options) {
  ++Perf().shrinks;
  if (freeRtvs_.empty()) return nullptr;
  ComRef<ID3D12Resource> texture = options.reuse;
  uint32_t state = options.reuseState;
  if (!texture) {
    texture = CreateTexture(width, height, 1, false, DXGI_FORMAT_B8G8R8A8_UNORM, 1,
                            D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, D3D12_RESOURCE_STATE_RENDER_TARGET);
    if (!texture) return nullptr;
    state = D3D12_RESOURCE_STATE_RENDER_TARGET;
  }
  Transition(texture.Get(), state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  // The view is only needed while this pass is recorded: the slot on top of
  // the free stack serves, and stays free.
  const D3D12_CPU_DESCRIPTOR_HANDLE view = RenderTargetView(freeRtvs_.back());
  device_->CreateRenderTargetView(texture.Get(), nullptr, view);
  Transition(source, sourceState, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  BindPassOutput(view, width, height);
  const float uv[4] = {0, 0, 1, 1};
  BlitOptions blit;
  blit.keepAlpha = 1;
  blit.taps = uint8_t(options.taps);
  blit.colourScale = options.colourScale;
  const bool drawn = BlitWithLut(source, sourceFormat, uv, blit);
  // The pass bound its own output, so the next draw has to set its targets again.
  output_ = OutputBinding();
  // Done even when the draw failed, so a reused texture is in the state its owner has on record.
  Transition(texture.Get(), state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  if (!drawn) {
    // A new texture is already named in recorded commands and must outlive them; a reused one is
    // still held by its owner.
    if (!options.reuse) Slot().deferred.push_back(texture);
    return nullptr;
  }
  return texture;
}

// Expects the texture in the copy-source state, with 4 bytes a pixel and the given size.
bool D3D12Backend::MapReadback(ID3D12Resource* texture, uint32_t width, uint32_t height, std::vector<uint8_t>& rows) {
  const D3D12_RESOURCE_DESC desc = texture->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
  UINT64 total = 0;
  device_->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComRef<ID3D12Resource> buffer = CreateBuffer(D3D12_HEAP_TYPE_READBACK, total, D3D12_RESOURCE_STATE_COPY_DEST);
  if (!buffer) return false;
  D3D12_TEXTURE_COPY_LOCATION from = {}, to = {};
  from.pResource = texture;
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  to.pResource = buffer.Get();
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint = footprint;
  list_->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  // Sends everything recorded so far, not just this copy, and returns once the GPU is through with
  // it.
  Submit(true);
  RetireFrames();
  void* mapped = nullptr;
  if (RefuseMaps || FAILED(buffer->Map(0, nullptr, &mapped)) || !mapped) return false;
  rows.resize(size_t(width) * height * 4);
  // Copied row by row to drop the padding: at width 1000 the source steps 4096 bytes and the
  // destination 4000.
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(rows.data() + size_t(y) * width * 4,
                static_cast<const uint8_t*>(mapped) + size_t(y) * footprint.Footprint.RowPitch, size_t(width) * 4);
  const D3D12_RANGE none = {0, 0};
  buffer->Unmap(0, &none);
  return true;
}

void D3D12Backend::DumpTarget(const DumpSource& target, const std::string& name) {
  if (capture_.file) WriteImage(target, name);
}

// Each image costs a full wait for the GPU. If the copy or the map fails, the file is simply left
// out.
void D3D12Backend::WriteImage(const DumpSource& target, const std::string& name) {
  ScaleOptions options;
  options.colourScale = target.colourScale;
  ComRef<ID3D12Resource> texture =
      CopyToReadback(target.resource, *target.state, target.format, target.width, target.height, options);
  std::vector<uint8_t> rows;
  if (texture && MapReadback(texture.Get(), target.width, target.height, rows))
    WriteBmp(capture_, name, rows.data(), target.width, target.height);
}

// Writes a target out when drawing moves on to another one, so the image shows the finished
// result. A zero header switches to "none" and so writes the last target.
uint32_t D3D12Backend::DumpBoundTargets(uint32_t header, uint32_t data) {
  if (capture_.file != lastCaptureFile_) {
    // A new capture: no target has been seen in it yet.
    lastCaptureFile_ = capture_.file;
    lastDumpedColour_ = 0;
  }
  const uint32_t address = header ? kernel::PhysicalToVirtual(data) : 0;
  // Still the same colour target, so there is nothing finished to dump yet.
  if (address == lastDumpedColour_) return address;
  const uint32_t last = lastDumpedColour_;
  lastDumpedColour_ = address;
  if (last) {
    char name[40];
    auto colour = targets_.find(TargetKey(last, 0));
    if (colour != targets_.end()) {
      TargetRecord& t = colour->second;
      // The event count leads the name, so the files sort in the order the targets were finished.
      std::snprintf(name, sizeof name, "%04u_%08X", capture_.events, last);
      DumpTarget({t.resource.Get(), &t.state, t.format, t.width, t.height, t.colourScale}, name);
    }
    // The depth record is looked up under the colour target's address, with 1 instead of 0 as the
    // second part of the key.
    auto depth = targets_.find(TargetKey(last, 1));
    if (depth != targets_.end()) {
      TargetRecord& t = depth->second;
      std::snprintf(name, sizeof name, "%04u_%08X_z", capture_.events, last);
      // Passes the shader-readable depth format instead of the record's own, as the blit samples
      // the source as a texture.
      DumpTarget({t.resource.Get(), &t.state, DepthShaderFormat, t.width, t.height, 1.0f}, name);
    }
  }
  return address;
}

}  // namespace gpu

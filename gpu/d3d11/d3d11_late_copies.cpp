// Late copies: StartCopy queues a GPU copy of a target into one of three
// staging textures of a per-address ring; Present collects finished copies
// into CPU memory; TakeFinishedCopy, on the title thread, writes the newest
// collected copy into guest memory without waiting, when it is recent enough.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <algorithm>
#include <cstring>

#include "gpu/guest_memory.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_rows.h"
#include "gpu/perf_counters.h"
#include "host/log.h"

namespace gpu {

namespace {

// A collected copy older than this many presents is not handed out.
constexpr uint64_t kFreshFrames = 4;

CountedLog unmappedCopyLog;
CountedLog wildCopyLog;

}  // namespace

void D3D11Backend::StartCopy(uint32_t address) {
  if (!initialised_) return;
  auto found = targets_.find(TargetKey(address, false));
  if (found == targets_.end() || !RecentlyUsed(address)) return;
  ++Perf().lateCopies;
  ScopedPerfTimer timer(&Perf().sync, PerfEnabled());
  Target& target = found->second;
  target.contentHash = HashGuestRange(target.dataAddress, target.byteSize);
  target.writtenBack.clear();
  std::lock_guard<std::mutex> lock(lateCopyMutex_);
  ReadbackRing& ring = rings_[address];
  if (ring.width != target.width || ring.height != target.height || ring.guestFormat != target.guestFormat) {
    ring = ReadbackRing();
    ring.width = target.width;
    ring.height = target.height;
    ring.guestFormat = target.guestFormat;
  }
  const uint32_t slot = ring.next;
  if (ring.pending[slot]) return;  // three copies in flight
  ID3D11Texture2D* source = target.texture.Get();
  if (target.hostWidth != target.width || target.hostHeight != target.height) {
    // The ring keeps its reduction texture for the next copy.
    ring.shrinkTexture =
        DrawToGuestSize(target.srv.Get(), target.width, target.height, 1.0f, ring.shrinkTexture.Get());
    source = ring.shrinkTexture.Get();
  }
  if (!source) return;
  if (!ring.staging[slot]) {
    if (!(ring.staging[slot] = GuestSizeTexture(target.width, target.height, true)) ||
        !MakeQuery(D3D11_QUERY_EVENT, ring.queries[slot])) {
      ring.staging[slot].Reset();
      ring.queries[slot].Reset();
      return;
    }
  }
  context_->CopyResource(ring.staging[slot].Get(), source);
  context_->End(ring.queries[slot].Get());
  ring.pending[slot] = 1;
  ring.issuedFrame[slot] = presentCount_;
  ring.next = (slot + 1) % 3;
}

void D3D11Backend::CollectFinishedCopies() {
  publishedFrame_.exchange(presentCount_);
  std::lock_guard<std::mutex> lock(lateCopyMutex_);
  for (auto& [address, ring] : rings_) {
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t slot = (ring.next + i) % 3;
      if (!ring.pending[slot] ||
          context_->GetData(ring.queries[slot].Get(), nullptr, 0, D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK)
        continue;
      if (ring.collected > 0 && ring.issuedFrame[slot] < ring.pixelsFrame) {  // older than the one held
        ring.pending[slot] = 0;
        continue;
      }
      D3D11_MAPPED_SUBRESOURCE mapped = {};
      // A copy that cannot be mapped stays uncollected, to be tried again at the next present.
      if (RefuseMaps || FAILED(context_->Map(ring.staging[slot].Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
        GPU_COUNTED_LOG(unmappedCopyLog, LogError, "d3d11: a late copy of %08X cannot be mapped; %s", address,
                        "it stays uncollected");
        continue;
      }
      ring.pending[slot] = 0;
      const size_t rowBytes = size_t(ring.width) * 4;
      ring.pixels.resize(rowBytes * ring.height);
      for (uint32_t y = 0; y < ring.height; ++y)
        std::memcpy(&ring.pixels[y * rowBytes], static_cast<const uint8_t*>(mapped.pData) + size_t(y) * mapped.RowPitch,
                    rowBytes);
      context_->Unmap(ring.staging[slot].Get(), 0);
      ring.pixelsFrame = ring.issuedFrame[slot];
      ++ring.collected;
    }
  }
}

bool D3D11Backend::TakeFinishedCopy(uint32_t address, uint32_t size) {
  std::lock_guard<std::mutex> lock(lateCopyMutex_);
  auto found = rings_.find(address);
  if (found == rings_.end()) return false;
  ReadbackRing& ring = found->second;
  if (!ReadBackFits(ring.width, ring.height, size, address, GuestPixelBytes(ring.guestFormat))) return false;
  if (ring.pixels.empty() || publishedFrame_.load() - ring.pixelsFrame > kFreshFrames) return false;
  if (ring.delivered < ring.collected) {
    // Another guest thread may free the allocation at any moment: checked
    // and written in one step under the memory lock, the line of a refused
    // write after it.
    bool written = false;
    {
      const GuestMemoryHold hold;
      if (uint8_t* guest = GuestWritableSpan(address, size)) {
        // In the target's format and layout, never past the allocation's end.
        WriteGuestRows(ring.guestFormat, guest, size, ring.pixels.data(), ring.width * 4, ring.width, ring.height,
                       nullptr);
        written = true;
      }
    }
    if (!written) {
      GPU_COUNTED_LOG(wildCopyLog, LogError, "d3d11: a late copy to %08X (%u bytes) lies outside guest memory; refused",
                      address, size);
      return false;
    }
    ring.delivered = ring.collected;
  }
  return true;
}

}  // namespace gpu

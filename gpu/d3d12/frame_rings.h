#pragma once
// The arithmetic of the Direct3D 12 renderer's per-frame allocators and of
// its worker pool's size: the shader-visible descriptor ring (one share a
// frame slot), the sampler-table position, the upload ring, and how many
// workers a machine gets. The renderer wraps the device calls around these.
#include <cstdint>

namespace gpu::d3d12 {

inline constexpr uint32_t FrameSlots = 3;
inline constexpr uint32_t DescriptorsPerSlot = 32768;
inline constexpr uint32_t ViewHeapSize = DescriptorsPerSlot * FrameSlots;  // 98,304
inline constexpr uint32_t SamplerHeapSize = 2048;
inline constexpr uint32_t SamplersPerTable = 4;
// The views of the root signature's view table, which a draw or pass binds whole.
inline constexpr uint32_t ViewsPerTable = 4;
inline constexpr uint64_t UploadBytesPerSlot = 0x4000000;  // 64 MiB
inline constexpr uint64_t DedicatedUploadGranule = 65536;

// Whether n more descriptors fit into a slot's share that has `used` handed
// out. When they do not, the renderer submits what it recorded and waits, so
// that no recorded command's descriptors are overwritten, and starts again
// at 0. More than a whole share never fits.
inline bool DescriptorsFit(uint32_t used, uint32_t n) {
  return n <= DescriptorsPerSlot && used <= DescriptorsPerSlot - n;
}
// The heap index of a slot's first descriptor after `used`.
inline uint32_t DescriptorIndex(uint32_t slot, uint32_t used) { return slot * DescriptorsPerSlot + used; }

// Whether a sampler table can start at `position`; when not, the renderer
// waits for the GPU before it writes tables from 0 again.
inline bool SamplerTableFits(uint32_t position) { return position + SamplersPerTable <= SamplerHeapSize; }

// offset rounded up to the alignment (a power of two; 0 and 1 leave it).
inline uint64_t AlignUp(uint64_t offset, uint64_t alignment) {
  if (alignment < 2) return offset;
  return (offset + alignment - 1) & ~(alignment - 1);
}
// Where an upload of `size` bytes starts in a slot buffer of `capacity`
// bytes whose first free byte is `used`; false when it does not fit.
bool PlaceUpload(uint64_t used, uint64_t size, uint64_t alignment, uint64_t capacity, uint64_t& offset);
// The size of the buffer of its own that an upload gets when the slot's is full.
inline uint64_t DedicatedUploadSize(uint64_t size) { return AlignUp(size ? size : 1, DedicatedUploadGranule); }

// Workers for a machine with n hardware threads: half of them, at least 1, at most 4.
uint32_t WorkerCount(uint32_t hardwareThreads);

}  // namespace gpu::d3d12

#include "gpu/cpu_pixels.h"

#include <cstring>

#include "gpu/guest_memory.h"
#include "gpu/guest_rows.h"
#include "gpu/host_limits.h"
#include "gpu/texture_formats.h"
#include "gpu/texture_level.h"
#include "host/log.h"

namespace gpu {

namespace {

CountedLog oversized_log;

}  // namespace

bool PrepareCpuPixels(const TargetRecord& record, const SurfaceRef& surface, CpuPixels& out) {
  out = CpuPixels();
  texturedumper::TextureDesc desc;
  if (record.isDepth || !DescribeGuestTexture(surface.header, desc)) return false;
  const TextureFormat& format = FindTextureFormat(desc.format);
  if (format.depth) return false;
  // The header may have been rewritten since the target was made: its image
  // is made only within what every device takes.
  const uint32_t side = HostLimits().imageSide;
  if (desc.width > side || desc.height > side) {
    GPU_COUNTED_LOG(oversized_log, LogInfo,
                    "gpu: the processor's pixels of a %ux%u surface at %08X are not drawn: beyond the device's %u "
                    "pixels a side",
                    desc.width, desc.height, desc.data, side);
    return false;
  }
  // The kept pixels of a read-back are the record's format's, in rows at its
  // row pitch or, for a swizzled format, in Morton order: the header must
  // describe the same.
  const uint32_t bytes = GuestPixelBytes(desc.format);
  const bool keptSwizzled = FindTextureFormat(record.guestFormat).swizzled;
  if (!record.drawnSinceReadBack && format.bits == bytes * 8 && desc.linear != keptSwizzled &&
      GuestPixelBytes(record.guestFormat) == bytes && (!desc.linear || desc.pitch == RowPitch(record.width, bytes)) &&
      desc.width == record.width && desc.height == record.height &&
      record.writtenBack.size() == size_t(record.width) * record.height) {
    const std::vector<uint32_t> pixels = FindCpuWrittenPixels(record);
    out.bytes.resize(pixels.size() * 4);
    if (!pixels.empty()) std::memcpy(out.bytes.data(), pixels.data(), out.bytes.size());
    out.pitch = record.width * 4;
    out.blend = 1;
  } else {
    CopyGuestTextureLevel(desc, 0, 0, nullptr, out.bytes, out.pitch);
  }
  if (out.bytes.empty() || out.pitch == 0) return false;
  out.width = desc.width;
  out.height = desc.height;
  return true;
}

}  // namespace gpu

/*
 * Maps a guest data address to the last value of one shared counter. Bumping resolves a resource
 * header to that address first, while reading takes the address directly; one mutex guards both.
 */
#include "gpu/write_stamps.h"

#include <mutex>
#include <unordered_map>

#include "gpu/guest_memory.h"

namespace gpu {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<uint32_t, uint64_t> stamps;
  uint64_t counter = 0;
};

Registry& Stamps() {
  static Registry registry;
  return registry;
}

}  // namespace

void BumpWriteStamp(uint32_t header) {
  uint32_t data;
  if (header == 0) return;
  {
    const GuestMemoryHold hold;  // the render thread bumps the stamp of a copy's destination
    if (!ReadGuestWord(header + 4, data)) return;
  }
  Registry& r = Stamps();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The increment comes first, so the earliest stamp is 1 and 0 stays free to mean never stamped.
  r.stamps[GuestDataAddress(data)] = ++r.counter;
}

uint64_t GetWriteStamp(uint32_t data) {
  Registry& r = Stamps();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.stamps.find(data);
  return it == r.stamps.end() ? 0 : it->second;
}

}  // namespace gpu

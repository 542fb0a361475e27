#pragma once
// The replacement pack's index and the schedule of its re-indexing. Packs are
// folders players download: the walk takes only files that lie inside the
// pack folder, so that a link cannot make the game read anything else.
#include <cstdint>
#include <filesystem>
#include <unordered_map>

namespace gpu::texturedumper {

using PackIndex = std::unordered_map<uint64_t, std::filesystem::path>;

// Empties `index` and fills it with every pack file below `folder` (sub-folders
// included), hash to full path; the first file met with a hash wins. A link
// that leads out of the folder is refused with one log line. Returns the
// number of images indexed; a missing folder gives an empty index.
size_t IndexPackFolder(const std::filesystem::path& folder, PackIndex& index);

// When to re-index: a burst of changes to the pack folder is indexed once,
// half a second after the last of them, and a watch that could not be opened
// is retried every 120th call.
class PackRescan {
 public:
  static constexpr int64_t SettleNs = 500'000'000;
  static constexpr uint32_t WatchRetryCalls = 120;

  // Counts a call made without a watch; true on the calls that should try to
  // open one (the first, then every 120th).
  bool ShouldOpenWatch() { return callsWithoutWatch_++ % WatchRetryCalls == 0; }
  // A new watch: the folder is indexed at once.
  void WatchOpened() { pendingSince_ = 0, pending_ = true; }
  // The watch saw a change at `now`.
  void Changed(int64_t now) { pendingSince_ = now, pending_ = true; }
  // True (and nothing pending any more) once the folder has been quiet long enough.
  bool Due(int64_t now) {
    if (!pending_ || now - pendingSince_ < SettleNs) return false;
    pending_ = false;
    return true;
  }

 private:
  uint32_t callsWithoutWatch_ = 0;
  int64_t pendingSince_ = 0;
  bool pending_ = false;
};

}  // namespace gpu::texturedumper

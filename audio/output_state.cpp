/*
 * Holds the wanted mode and the resulting layout flags in atomics, so threads can pass them on
 * without a lock.
 */
#include "audio/output_state.h"

namespace audio {
namespace {

std::atomic<uint32_t> g_mode{0};
std::atomic<bool> g_relayout{false};
std::atomic<bool> g_surround{false};
std::atomic<bool> g_mono{false};

}  // namespace

void SetOutputMode(int mode) {
  // The mode is stored before the request, so whoever takes the request reads the new mode.
  if (g_mode.exchange(uint32_t(mode)) != uint32_t(mode)) g_relayout.store(true);
}
uint32_t OutputMode() { return g_mode.load(); }
bool TakeRelayoutRequest() { return g_relayout.exchange(false); }

bool IsOutputSurround() { return g_surround.load(); }
bool IsOutputMono() { return g_mono.load(); }
void SetOutputLayoutFlags(bool surround, bool mono) {
  g_surround.store(surround);
  g_mono.store(mono);
}

}  // namespace audio

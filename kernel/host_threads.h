#pragma once
// The host side of threads: creating, naming and ending Win32 threads.
#include <cstdint>

namespace kernel {

// Ends the calling host thread at once; its stack is not unwound.
[[noreturn]] void EndHostThread(uint32_t exit_code);

}  // namespace kernel

#pragma once
// The shader tests count pieces of generated text.
#include "tests/support/text_count.h"

namespace gpu {
using ::Count;
}  // namespace gpu

#pragma once
// What the stand-in libxess.dll records of its calls; the tests read it
// through its export VarnixXessRecord.
#include <cstdint>

#include "gpu/d3d12/xess_interface.h"

struct XessRecord {
  uint32_t creates = 0, inits = 0, executes = 0, destroys = 0;
  void* device = nullptr;
  void* initContext = nullptr;
  void* list = nullptr;
  gpu::xess::InitParams init = {};
  gpu::xess::ExecuteParams execute = {};
};

// A stand-in libxess.dll for the tests of the Direct3D 12 renderer's XeSS
// path: the five functions the renderer calls, recording what they are given
// (VarnixXessRecord), with switches to fail. VARNIX_XESS_FAIL names the calls
// that fail: "create", "null" (a context of null), "warn" (create succeeds
// with a warning), "init", "execute". Built a second time without
// xessD3D12Execute for the test of a library that lacks a function.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "gpu/d3d12/xess_interface.h"
#include "tools/xess/xess_record.h"

namespace {

using namespace gpu::xess;

XessRecord record;

bool Fails(const char* call) {
  const char* value = std::getenv("VARNIX_XESS_FAIL");
  return value && std::strstr(value, call);
}

}  // namespace

extern "C" {

__declspec(dllexport) XessRecord* VarnixXessRecord() { return &record; }

__declspec(dllexport) Result xessD3D12CreateContext(ID3D12Device* device, Handle* context) {
  ++record.creates;
  record.device = device;
  if (Fails("create")) return -4;
  *context = Fails("null") ? nullptr : &record;
  return Fails("warn") ? 1 : 0;
}

__declspec(dllexport) Result xessGetVersion(Version* version) {
  *version = {1, 3, 1, 0};
  return 0;
}

__declspec(dllexport) Result xessD3D12Init(Handle context, const InitParams* params) {
  ++record.inits;
  record.init = *params;
  record.initContext = context;
  return Fails("init") ? -6 : 0;
}

#ifndef VARNIX_XESS_PARTIAL
__declspec(dllexport) Result xessD3D12Execute(Handle context, ID3D12GraphicsCommandList* list,
                                              const ExecuteParams* params) {
  ++record.executes;
  record.execute = *params;
  record.list = list;
  return Fails("execute") ? -2 : 0;
}
#endif

__declspec(dllexport) Result xessDestroyContext(Handle context) {
  ++record.destroys;
  return 0;
}

}  // extern "C"

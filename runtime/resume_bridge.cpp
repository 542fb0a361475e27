#include "runtime/resume_bridge.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

// The Microsoft C++ runtime's throw entry point (exported by msvcrt and
// forwarded to the library as well).
extern "C" __declspec(dllimport) void __stdcall _CxxThrowException(void* object, void* throw_info);
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Layouts of the Microsoft x64 throw information. All references are
// image-relative to the module that holds the ThrowInfo, which the runtime
// finds from the ThrowInfo's own address, so these must live in our image.
struct TypeDescriptor {
  const void* vftable;
  void* spare;
  char name[24];
};
struct CatchableType {
  uint32_t properties;
  int32_t type;
  int32_t this_displacement[3];
  int32_t size_or_offset;
  int32_t copy_function;
};
struct CatchableTypeArray {
  int32_t count;
  int32_t types[1];
};
struct ThrowInfo {
  uint32_t attributes;
  int32_t unwind;
  int32_t forward_compat;
  int32_t catchable_types;
};

constexpr uint32_t kSimpleType = 1;  // trivially copyable: copied with memcpy

// Catch matching compares these decorated names when the descriptors differ,
// as they always do across modules. "U" marks a struct.
const void* const g_dummy_vftable[1] = {nullptr};
TypeDescriptor g_type = {g_dummy_vftable, nullptr, ".?AUX86Resume@@"};
CatchableType g_catchable;
CatchableTypeArray g_catchable_array;
ThrowInfo g_throw_info;

int32_t Rva(const void* p) {
  return int32_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(&__ImageBase));
}

struct BridgeInit {
  BridgeInit() {
    g_catchable = {kSimpleType, Rva(&g_type), {0, -1, 0}, int32_t(sizeof(X86Resume)), 0};
    g_catchable_array = {1, {Rva(&g_catchable)}};
    g_throw_info = {0, 0, 0, Rva(&g_catchable_array)};
  }
} g_bridge_init;

}  // namespace

void ThrowX86Resume(const X86Resume& resume) {
  // The exception object is copied by the runtime before unwinding starts;
  // a local is enough and holds no resources.
  X86Resume object = resume;
  _CxxThrowException(&object, &g_throw_info);
  __builtin_unreachable();
}

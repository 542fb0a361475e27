// What a game-code library needs without a C runtime of its own: the symbols
// the Microsoft-ABI compiler expects and an entry point that runs the global
// constructors.
#include <stdint.h>

extern "C" {
// Referenced by any code that uses floating point.
int _fltused = 0;
}

// Catch clauses reference type_info's vftable; catch matching compares the
// decorated type names, so an empty vftable is enough.
extern "C" const void* const type_info_vftable[1] __asm__("??_7type_info@@6B@");
extern "C" const void* const type_info_vftable[1] __asm__("??_7type_info@@6B@") = {nullptr};

using Constructor = void (*)();
#pragma section(".CRT$XCA", read)
#pragma section(".CRT$XCZ", read)
__declspec(allocate(".CRT$XCA")) const Constructor constructors_begin = nullptr;
__declspec(allocate(".CRT$XCZ")) const Constructor constructors_end = nullptr;

extern "C" int __stdcall _DllMainCRTStartup(void*, uint32_t reason, void*) {
  if (reason == 1) {  // process attach
    for (const Constructor* c = &constructors_begin + 1; c < &constructors_end; ++c)
      if (*c) (*c)();
  }
  return 1;
}

// The library's data exports: the dispatch rows, continuations and code range.
#include "tests/game/guest.h"

SUB(00011000);
SUB(00011020);
SUB(00011100);
SUB(00011108);
SUB(00011140);
SUB(00011200);
SUB(00011300);
SUB(00011400);
SUB(00011500);
SUB(00011600);
SUB(00011800);
SUB(00011840);
SUB(00011880);
SUB(000118C0);
SUB(FFFF0003);
SUB(004B6400);
SUB(00011A00);
SUB(00011A40);
SUB(00011A80);

extern "C" {

extern __declspec(dllexport) const X86FuncMapping X86FuncMappings[] = {
    {0x00011000, 0, sub_00011000},
    {0x00011020, 0, sub_00011020},
    {0x00011100, 0, sub_00011100},
    {0x00011108, 0, sub_00011108},
    // A pushed callback that leaves by X86Resume (d3d_resume.cpp).
    {0x00011140, 0, sub_00011140},
    {0x00011200, 0, sub_00011200},
    {0x00011300, 0, sub_00011300},
    {0x00011400, 0, sub_00011400},
    {0x00011500, 0, sub_00011500},
    {0x00011600, 0, sub_00011600},
    // The title's main routine (the entry point) and its threads' routines.
    {0x00011800, 0, sub_00011800},
    {0x00011840, 0, sub_00011840},
    {0x00011880, 0, sub_00011880},
    // The sound's stream callback.
    {0x000118C0, 0, sub_000118C0},
    // The option registry's methods (title.cpp).
    {0x00011A00, 0, sub_00011A00},
    {0x00011A40, 0, sub_00011A40},
    {0x00011A80, 0, sub_00011A80},
    // Outside the code range: no dispatch slot, reached through x86_icall.
    {0xFFFF0003, 0, sub_FFFF0003},
    // The Direct3D library's release of an internal reference (d3d_draws.cpp).
    {0x004B6400, 0, sub_004B6400},
    {0, 0, nullptr},
};

extern __declspec(dllexport) const uint32_t X86Continuations[] = {0x00011108, 0};

extern __declspec(dllexport) const uint32_t X86CodeBase = 0x00011000;
extern __declspec(dllexport) const uint32_t X86CodeEnd = 0x00012000;
#ifndef SAMPLE_OMIT_ENTRY_POINT
extern __declspec(dllexport) const uint32_t X86EntryPoint = 0x00011800;
#endif
}

#pragma once
// The runtime's side of the game-code library: loading it, the dispatch
// vector and continuation set, host-to-guest calls and register dumps.
#include <cstdint>
#include <string>

#include "runtime/x86.h"

bool x86_load_game_code(const std::wstring& path);
uint32_t x86_entry_point();
void x86_build_dispatch();
bool x86_in_code_range(uint32_t address);
bool x86_has_function(uint32_t address);
X86Function x86_lookup_function(uint32_t address);
uint32_t x86_guest_function_of(const void* host_code);
uint32_t x86_register_callback(X86Function function);
uint32_t x86_kernel_import_address(uint32_t ordinal);
uint32_t x86_call(X86Context& ctx, uint32_t target, const uint32_t* args, uint32_t count);
void x86_dump_registers(const X86Context& ctx, uint32_t words);

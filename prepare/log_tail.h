#pragma once
// The last lines of the tools' output, shown under a failure message.
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint64_t CompileLogTailBytes = 1500;

// Where the tail of a log of this size starts.
uint64_t CompileLogTailStart(uint64_t size);

// The tail from the bytes read at that start: when the start lies inside the
// log, the partial first line is dropped (unless no line feed follows).
std::string TrimCompileLogTail(std::string_view bytes, bool starts_inside);

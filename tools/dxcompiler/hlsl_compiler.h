#pragma once
// The compile behind our dxcompiler.dll: the compiler's command-line
// arguments, HLSL to SPIR-V with glslang, and validation of the result with
// SPIRV-Tools, so that no invalid module is ever handed out.
#include <cstdint>
#include <string>
#include <vector>

namespace dxcompiler {

struct BindingShift {
  char registerClass;  // 'b', 't', 's' or 'u'
  unsigned shift;
  unsigned set;        // the register space, and the descriptor set
};

struct Options {
  bool spirv = false;
  std::string profile;
  std::string entry = "main";
  std::string spirvEntry;            // empty: the HLSL entry's name
  unsigned vulkanMinor = 0;          // the Vulkan 1.x target environment
  bool dxPositionW = false;
  std::vector<BindingShift> shifts;
};

// Reads the arguments (UTF-16, as the library receives them); false with a
// message for an argument we do not support or a malformed value.
bool ParseArguments(const std::vector<std::u16string>& arguments, Options& options, std::string& error);

struct Output {
  bool ok = false;
  std::vector<uint32_t> spirv;
  std::string messages;  // errors, or warnings of a successful compile
};

// Compiles a UTF-8 source. Safe to call from several threads at once.
Output Compile(const std::string& source, const Options& options);

}  // namespace dxcompiler

#pragma once
// glslang as the compile oracle of the generated HLSL: its HLSL front end
// compiles a text to SPIR-V with the renderers' binding shifts, and spirv-val
// checks the result. Only in the native build; elsewhere Available() is false.
#include <cstdint>
#include <map>
#include <string>

namespace oracle {

enum class Stage { Vertex, Pixel, Geometry };

struct Result {
  bool ok = false;
  std::string log;          // compiler and validator output
  std::string disassembly;  // spirv-dis of the module when asked for
};

bool Available();

// validate false stops after glslang's own compile: for texts that hit its
// known matrix-swizzle defect, whose SPIR-V spirv-val rightly rejects.
Result Compile(const std::string& hlsl, Stage stage, bool validate = true,
               bool disassemble = false);

struct Member {
  uint32_t offset = 0;
  uint32_t matrixStride = 0;  // 0 for a non-matrix member
};
// Members of the DC block by name, from a disassembly.
std::map<std::string, Member> DcLayout(const std::string& disassembly);

}  // namespace oracle

#define SKIP_WITHOUT_ORACLE()                                                \
  do {                                                                       \
    if (!oracle::Available()) GTEST_SKIP() << "glslang or spirv-val missing"; \
  } while (0)

#define EXPECT_HLSL_COMPILES(text, stage)                      \
  do {                                                          \
    const oracle::Result compiled_ = oracle::Compile(text, stage); \
    EXPECT_TRUE(compiled_.ok) << compiled_.log << "\n" << (text);  \
  } while (0)

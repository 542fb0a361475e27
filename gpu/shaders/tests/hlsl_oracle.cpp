/*
 * Compiles HLSL text by running the external glslang and SPIRV-Tools programs through the shell,
 * and reads the member layout of a constant block back out of disassembly text. Compile writes the
 * source into a work folder made once per process, then runs the compiler, the optional validator
 * and the optional disassembler in that order, stopping at the first that fails. DcLayout parses
 * the disassembly that Compile returns on request. On Windows no tool is run and Compile returns a
 * failed Result.
 */
#include "gpu/shaders/tests/hlsl_oracle.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace oracle {
namespace {

constexpr char kGlslang[] = "/usr/bin/glslangValidator";
constexpr char kSpirvVal[] = "/usr/bin/spirv-val";
constexpr char kSpirvDis[] = "/usr/bin/spirv-dis";

#ifndef _WIN32
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A plain array, so that the exit handler can still read it after the
// static strings are gone.
char g_work_folder[] = "/tmp/varnix-hlsl-XXXXXX";

const std::string& WorkFolder() {
  static const std::string folder = [] {
    // mkdtemp overwrites the X's of g_work_folder in place, so it may run only once; the static
    // initializer guarantees that, also across threads. On failure the files go straight into /tmp
    // and no exit handler is registered.
    if (!mkdtemp(g_work_folder)) return std::string("/tmp");
    // Removed at exit when empty; the files of a failed compile stay for a look.
    std::atexit([] { rmdir(g_work_folder); });
    return std::string(g_work_folder);
  }();
  return folder;
}

// Each run truncates the log, so a caller reads it before the next Run. The result is the raw
// status of std::system, fit only for comparison with 0.
int Run(const std::string& command, const std::string& logPath) {
  return std::system((command + " >" + logPath + " 2>&1").c_str());
}
#endif

}  // namespace

bool Available() {
#ifdef _WIN32
  return false;
#else
  static const bool available = access(kGlslang, X_OK) == 0 && access(kSpirvVal, X_OK) == 0 &&
                                access(kSpirvDis, X_OK) == 0;
  return available;
#endif
}

Result Compile(const std::string& hlsl, Stage stage, bool validate, bool disassemble) {
  Result result;
#ifdef _WIN32
  result.log = "no compile oracle on this platform";
#else
  static std::atomic<int> counter{0};
  // The atomic counter gives concurrent calls separate files: s0.hlsl, s1.hlsl and so on.
  const std::string base = WorkFolder() + "/s" + std::to_string(counter++);
  const std::string source = base + ".hlsl", spirv = base + ".spv", log = base + ".log";
  // The temporary stream closes at the end of this statement, so the source is on disk before the
  // compiler starts.
  std::ofstream(source, std::ios::binary) << hlsl;
  const char* stageName = stage == Stage::Vertex ? "vert" : stage == Stage::Pixel ? "frag" : "geom";
  // Constant buffers from binding 0, textures from 4, samplers from 8, as the
  // Vulkan renderer binds them.
  const std::string compile = std::string(kGlslang) + " -D -V -e main -S " + stageName +
                              " --shift-UBO-binding 0 --shift-texture-binding 4"
                              " --shift-sampler-binding 8 -o " + spirv + " " + source;
  if (Run(compile, log) != 0) {
    result.log = ReadFile(log);
    return result;
  }
  result.log = ReadFile(log);
  if (validate) {
    if (Run(std::string(kSpirvVal) + " " + spirv, log) != 0) {
      result.log += ReadFile(log);
      return result;
    }
  }
  if (disassemble) {
    if (Run(std::string(kSpirvDis) + " " + spirv + " -o " + base + ".dis", log) != 0) {
      result.log += ReadFile(log);
      return result;
    }
    result.disassembly = ReadFile(base + ".dis");
  }
  // Only a full success gets here. Without disassembly there is no .dis file, and its failed
  // removal is ignored.
  std::remove(source.c_str());
  std::remove(spirv.c_str());
  std::remove(log.c_str());
  std::remove((base + ".dis").c_str());
  result.ok = true;
#endif
  return result;
}

std::map<std::string, Member> DcLayout(const std::string& disassembly) {
  std::map<int, std::string> names;
  std::map<int, Member> members;
  std::istringstream lines(disassembly);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string op, type;
    int index = -1;
    // Takes lines such as: OpMemberDecorate %DC 2 Offset 64. A line without an integer in third
    // place, such as OpName %DC, fails the extraction.
    if (!(words >> op >> type >> index) || type != "%DC") continue;
    if (op == "OpMemberName") {
      std::string name;
      words >> name;
      names[index] = name.size() >= 2 ? name.substr(1, name.size() - 2) : name;
    } else if (op == "OpMemberDecorate") {
      std::string decoration;
      uint32_t value = 0;
      words >> decoration >> value;
      if (decoration == "Offset") members[index].offset = value;
      if (decoration == "MatrixStride") members[index].matrixStride = value;
    }
  }
  std::map<std::string, Member> layout;
  // Names decide what is listed: a named member without decorations gets the zero defaults.
  for (const auto& [index, name] : names) layout[name] = members[index];
  return layout;
}

}  // namespace oracle

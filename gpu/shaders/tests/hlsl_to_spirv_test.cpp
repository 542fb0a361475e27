// HLSL to SPIR-V under Wine, through our dxcompiler.dll beside the test.
#include <gtest/gtest.h>

#include <spirv-tools/libspirv.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gpu/shaders/hlsl_to_spirv.h"
#include "gpu/shaders/tests/generated_shaders.h"
#include "gpu/shaders/tests/goldens.h"
#include "gpu/shaders/tests/spirv_module.h"
#include "gpu/tests/log_capture.h"

namespace gpu {
namespace {

// Holds one reference to the blob and releases it in the destructor. Copying is deleted because
// two copies would release the same reference twice. Module() dereferences the blob, so tests
// assert that it is non-null first.
struct Compiled {
  ID3DBlob* blob = nullptr;
  std::string error;
  Compiled() = default;
  Compiled(const Compiled&) = delete;
  ~Compiled() {
    if (blob) blob->Release();
  }
  spirv::Module Module() const {
    // The blob reports its size in bytes while SPIR-V is counted in 32-bit words, hence the
    // division by 4.
    return spirv::Read(static_cast<const uint32_t*>(blob->GetBufferPointer()), blob->GetBufferSize() / 4);
  }
};

// Runs the compile into c and checks that the returned pointer and the one stored through the
// parameter agree, on failure as well, where both must be null. Each test passes a fresh Compiled,
// so no earlier blob is overwritten.
void Compile(Compiled& c, const std::string& text, const std::string& entry, const std::string& profile) {
  ID3DBlob* returned = CompileHlslToSpirv(c.blob, text, entry, profile, c.error);
  EXPECT_EQ(c.blob, returned);
}

// The validator on its own, for what the library hands out.
std::string ValidationErrors(ID3DBlob* blob) {
  // Collects the validator's messages, one per line. An empty result means valid, so a failure
  // that produced no message is turned into "invalid" to keep it from looking like a success.
  std::string messages;
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
  tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
    messages += m;
    messages += "\n";
  });
  const bool ok = tools.Validate(static_cast<const uint32_t*>(blob->GetBufferPointer()), blob->GetBufferSize() / 4);
  return ok ? "" : messages.empty() ? "invalid" : messages;
}

// The environment variable selects which of the special library setups this process is run for.
// When it is unset, getenv gives null and every such test skips itself.
bool Case(const char* name) {
  const char* value = std::getenv("VARNIX_DXCOMPILER_CASE");
  return value && std::string(value) == name;
}

TEST(HlslToSpirv, EveryGeneratedShaderKindCompilesToValidSpirv) {
  for (const GeneratedShader& shader : GeneratedShaders()) {
    // A generator that returned nothing should be reported as such, before it shows up as a
    // compiler error.
    ASSERT_FALSE(shader.text.empty()) << shader.name;
    Compiled c;
    Compile(c, shader.text, "main", shader.profile);
    ASSERT_NE(nullptr, c.blob) << shader.name << ": " << c.error;
    EXPECT_EQ("", ValidationErrors(c.blob)) << shader.name;
    EXPECT_EQ(std::vector<std::string>{"main"}, c.Module().entryPoints) << shader.name;
  }
}

TEST(HlslToSpirv, EntryPointIsNamedMainWhateverTheHlslEntry) {
  Compiled c;
  // The HLSL entry is called vs, so the name main in the module can only come from the compile,
  // not from the source.
  Compile(c, "float4 vs(float4 p : POSITION) : SV_Position { return p; }\n", "vs", "vs_6_0");
  ASSERT_NE(nullptr, c.blob) << c.error;
  const spirv::Module m = c.Module();
  EXPECT_EQ(std::vector<std::string>{"main"}, m.entryPoints);
  EXPECT_EQ(0x00010300u, m.version);  // SPIR-V 1.3, that of Vulkan 1.1
}

TEST(HlslToSpirv, RegistersShiftIntoSetZero) {
  Compiled c;
  Compile(c,
          "cbuffer K : register(b1) { float4 k; };\n"
          "Texture2D t : register(t2);\n"
          "SamplerState s : register(s3);\n"
          "float4 main(float4 p : SV_Position) : SV_Target { return t.Sample(s, p.xy) * k; }\n",
          "main", "ps_6_0");
  ASSERT_NE(nullptr, c.blob) << c.error;
  std::vector<std::pair<uint32_t, uint32_t>> bindings;
  for (const spirv::Binding& b : c.Module().bindings) bindings.push_back({b.set, b.binding});
  std::sort(bindings.begin(), bindings.end());
  // Each register is its number plus the shift of its class: b1 gives 0 + 1 = 1, t2 gives 4 + 2 =
  // 6 and s3 gives 8 + 3 = 11. The pairs are sorted because the order in which the module lists
  // its bindings does not matter here.
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 6}, {0, 11}}), bindings);
}

TEST(HlslToSpirv, PixelPositionWIsDirect3DsW) {
  // Vulkan's fragment w is 1/w; Direct3D's is w, so the compile divides.
  Compiled c;
  Compile(c, "float4 main(float4 p : SV_Position) : SV_Target { return p.w; }\n", "main", "ps_6_0");
  ASSERT_NE(nullptr, c.blob) << c.error;
  // The source contains no division, so the single OpFDiv must be the reciprocal added for w.
  EXPECT_EQ(1u, spirv::CountOf(c.Module(), spirv::kOpFDiv));
}

TEST(HlslToSpirv, TwoThreadsCompileAtOnce) {
  const std::string text = golden::Text("pixel_combiners");
  Compiled first;
  Compile(first, text, "main", "ps_6_0");
  ASSERT_NE(nullptr, first.blob) << first.error;
  // The bytes are copied with an explicit length, since SPIR-V contains zero bytes that would end
  // a C string. This result of a lone compile is what both threads are measured against.
  const std::string expected(static_cast<const char*>(first.blob->GetBufferPointer()), first.blob->GetBufferSize());
  std::atomic<int> ready{0};
  std::string results[2];
  auto run = [&](int i) {
    // Both threads start their compiles together.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    // Every round appends one word or the error text, so a mismatch shows in which round and how a
    // compile went wrong. Each thread writes only its own element of results and the main thread
    // reads them after the joins, so no lock is needed.
    for (int round = 0; round < 3; ++round) {
      ID3DBlob* blob = nullptr;
      std::string error;
      CompileHlslToSpirv(blob, text, "main", "ps_6_0", error);
      results[i] += blob ? std::string(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize()) ==
                                   expected
                               ? "same "
                               : "different "
                         : "failed: " + error;
      if (blob) blob->Release();
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ("same same same ", results[0]);
  EXPECT_EQ("same same same ", results[1]);
}

TEST(HlslToSpirv, FailuresGiveTheCompilersMessage) {
  const std::string valid = "float4 main(float4 p : POSITION) : SV_Position { return p; }\n";
  std::string withNul = valid;
  // Offset 10 falls inside the word main, after "float4 mai", and is the offset the expected
  // message names. The NUL is inserted by count because a C string literal would end at it.
  withNul.insert(10, 1, '\0');
  // Several megabytes: a valid shader behind 4 MB of comment lines.
  std::string large;
  while (large.size() < (4u << 20)) large += "// padding padding padding padding padding padding padding\n";
  large += valid;
  struct Failure {
    const char* what;
    std::string source, entry, profile;
    const char* message;  // a part of the error text
  };
  // Each message is only a fragment to be found in the error, so the surrounding wording may
  // change without breaking a row.
  const Failure failures[] = {
      {"a syntax error", "float4 main( : SV_Position { return 0; }\n", "main", "vs_6_0", "ERROR"},
      {"an empty source", "", "main", "vs_6_0", "Entry point not found"},
      {"a NUL byte", withNul, "main", "vs_6_0", "NUL byte at offset 10"},
      {"an unknown profile", valid, "main", "xs_6_0", "unknown target profile 'xs_6_0'"},
      {"a profile below 6.0", valid, "main", "vs_5_0", "unknown target profile 'vs_5_0'"},
      {"an unknown entry", valid, "vsmain", "vs_6_0", "entry point 'vsmain' not found"},
      {"an entry that is no name", valid, "main; x", "vs_6_0", "is not an identifier"},
      // glslang selects between two textures, which Vulkan does not allow:
      // the validator stops it.
      {"invalid SPIR-V",
       "Texture2D t0 : register(t0);\nTexture2D t1 : register(t1);\nSamplerState s0 : register(s0);\n"
       "float4 main(float4 p : SV_Position) : SV_Target {\n"
       "    Texture2D t = p.x > 0 ? t0 : t1;\n    return t.Sample(s0, p.xy);\n}\n",
       "main", "ps_6_0", "invalid SPIR-V"},
      {"a matrix swizzle that is not expanded", "typedef float4x4 M;\ncbuffer K : register(b0) { M m; };\n"
       "float4 main(float4 p : POSITION) : SV_Position { return m._m00_m11_m22_m33 * p; }\n",
       "main", "vs_6_0", "Missing functionality: matrix swizzle"},
  };
  for (const Failure& f : failures) {
    Compiled c;
    Compile(c, f.source, f.entry, f.profile);
    EXPECT_EQ(nullptr, c.blob) << f.what;
    EXPECT_NE(std::string::npos, c.error.find(f.message)) << f.what << ": " << c.error;
  }
  // Size alone must not make a compile fail: this is the valid shader from above with only comment
  // lines in front.
  Compiled big;
  Compile(big, large, "main", "vs_6_0");
  EXPECT_NE(nullptr, big.blob) << big.error;
}

// The library itself, with arguments the compile service never varies.
TEST(DxcompilerLibrary, HonoursItsArguments) {
  const dxc::CreateInstanceProc create = LoadDxcCreateInstance();
  ASSERT_NE(nullptr, create);
  dxc::Compiler3* compiler = nullptr;
  // The interface pointers in this test are raw, so each one obtained is released by hand below.
  ASSERT_EQ(S_OK, create(dxc::kClsidCompiler, dxc::kIidCompiler3, reinterpret_cast<void**>(&compiler)));
  void* other = nullptr;
  // A blob's interface id is not a class the library can create, so the factory has to refuse it.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, create(dxc::kIidBlob, dxc::kIidCompiler3, &other));

  // The texture sits in space1 and the sampler in space 0, so set 1 picks out the texture among
  // the bindings. Reading p.w without dividing makes the division count show whether the position
  // argument took effect.
  const std::string source =
      "Texture2D t : register(t0, space1);\nSamplerState s : register(s0);\n"
      "float4 main(float4 p : SV_Position) : SV_Target { return t.Sample(s, p.xy) * p.w; }\n";
  // One row per argument list. The version, division count, set and binding are compared only when
  // the status is a success, so the failing rows leave them 0.
  struct Run {
    const char* what;
    std::vector<const wchar_t*> arguments;
    HRESULT status;
    uint32_t version, divisions, textureSet, textureBinding;
    const char* message;
  };
  // A shift applies only to the space it names: t0 in space 1 moves to 0 + 4 = 4 when the shift is
  // given for space 1, and stays at 0 when it is given for space 0. The version words 0x00010000
  // and 0x00010500 are SPIR-V 1.0 and 1.5.
  const Run runs[] = {
      {"plain", {L"-spirv", L"-T", L"ps_6_0"}, S_OK, 0x00010000, 0, 1, 0, ""},
      {"position w", {L"-spirv", L"-T", L"ps_6_0", L"-fvk-use-dx-position-w"}, S_OK, 0x00010000, 1, 1, 0, ""},
      {"Vulkan 1.2, a shift in space 1",
       {L"-spirv", L"-T", L"ps_6_0", L"-fspv-target-env=vulkan1.2", L"-fvk-t-shift", L"4", L"1"},
       S_OK, 0x00010500, 0, 1, 4, ""},
      {"a shift in another space", {L"-spirv", L"-T", L"ps_6_0", L"-fvk-t-shift", L"4", L"0"}, S_OK, 0x00010000, 0,
       1, 0, ""},
      {"no -spirv", {L"-T", L"ps_6_0"}, E_INVALIDARG, 0, 0, 0, 0, "only SPIR-V output"},
      {"an argument we lack", {L"-spirv", L"-T", L"ps_6_0", L"-Zi"}, E_INVALIDARG, 0, 0, 0, 0, "'-Zi' is not supported"},
      {"a shift without its set", {L"-spirv", L"-T", L"ps_6_0", L"-fvk-s-shift", L"8"}, E_INVALIDARG, 0, 0, 0, 0,
       "missing value"},
      {"an HLSL version", {L"-spirv", L"-T", L"ps_6_0", L"-HV", L"2021"}, E_INVALIDARG, 0, 0, 0, 0,
       "HLSL version 2021"},
  };
  for (const Run& run : runs) {
    const dxc::Buffer buffer = {source.data(), source.size(), dxc::kUtf8};
    dxc::Result* result = nullptr;
    // The call itself returns S_OK even for arguments the library rejects; the verdict on the
    // compile is in the result's GetStatus.
    ASSERT_EQ(S_OK, compiler->Compile(&buffer, const_cast<const wchar_t**>(run.arguments.data()),
                                      static_cast<UINT32>(run.arguments.size()), nullptr, dxc::kIidResult,
                                      reinterpret_cast<void**>(&result)))
        << run.what;
    HRESULT status = 0;
    ASSERT_EQ(S_OK, result->GetStatus(&status));
    EXPECT_EQ(run.status, status) << run.what;
    dxc::BlobUtf8* errors = nullptr;
    // The error output is fetched after successful compiles too, so it must exist there even if it
    // has no text.
    ASSERT_EQ(S_OK, result->GetOutput(dxc::kOutErrors, dxc::kIidBlobUtf8, reinterpret_cast<void**>(&errors), nullptr));
    const std::string message(errors->GetStringPointer(), errors->GetStringLength());
    // The empty message of the successful rows is found at position 0 of any text, so this check
    // has effect only for failures.
    EXPECT_NE(std::string::npos, message.find(run.message)) << run.what << ": " << message;
    errors->Release();
    dxc::Blob* object = nullptr;
    if (SUCCEEDED(status)) {
      ASSERT_EQ(S_OK, result->GetOutput(dxc::kOutObject, dxc::kIidBlob, reinterpret_cast<void**>(&object), nullptr));
      const spirv::Module m =
          spirv::Read(static_cast<const uint32_t*>(object->GetBufferPointer()), object->GetBufferSize() / 4);
      EXPECT_EQ(run.version, m.version) << run.what;
      EXPECT_EQ(run.divisions, spirv::CountOf(m, spirv::kOpFDiv)) << run.what;
      // Without this flag a module that lacks set 1 would pass, because the loop would compare
      // nothing.
      bool found = false;
      for (const spirv::Binding& b : m.bindings) {
        if (b.set == run.textureSet) {
          EXPECT_EQ(run.textureBinding, b.binding) << run.what;
          found = true;
        }
      }
      EXPECT_TRUE(found) << run.what;
      object->Release();
    } else {
      // A failed compile must offer no object, not even an empty one.
      EXPECT_FALSE(result->HasOutput(dxc::kOutObject)) << run.what;
    }
    result->Release();
  }
  compiler->Release();
}

// Run from a copy of this test in a folder without the library, with the
// current folder holding one (a planted library that must not be loaded).
TEST(WithoutLibrary, EveryCallFailsAndTheLibraryIsLookedForOnce) {
  if (!Case("missing")) GTEST_SKIP() << "runs from the copy without a library";
  // If the planted file were absent, the failures below would say nothing about whether the
  // current folder is searched.
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(L"dxcompiler.dll")) << "the planted library is missing";
  for (int i = 0; i < 3; ++i) {
    Compiled c;
    Compile(c, "float4 main() : SV_Position { return 0; }", "main", "vs_6_0");
    EXPECT_EQ(nullptr, c.blob);
    EXPECT_EQ("dxcompiler.dll not found", c.error);
  }
  // GetModuleHandleW finds only modules already loaded and loads nothing itself, so null proves
  // that the planted library stayed out of the process.
  EXPECT_EQ(nullptr, GetModuleHandleW(L"dxcompiler.dll"));
  size_t searches = 0;
  // Each comparison adds 0 or 1, which counts the log lines naming the library. Three failed
  // compiles must leave one such line, so the failed search is remembered.
  for (const logcapture::Line& line : logcapture::Lines()) searches += line.text.find("dxcompiler.dll") != std::string::npos;
  EXPECT_EQ(1u, searches);
}

TEST(LibraryWithoutExport, EveryCallFails) {
  if (!Case("no-export")) GTEST_SKIP() << "runs from the copy beside a library without the export";
  for (int i = 0; i < 2; ++i) {
    Compiled c;
    Compile(c, "float4 main() : SV_Position { return 0; }", "main", "vs_6_0");
    EXPECT_EQ(nullptr, c.blob);
    // The caller sees the same error as for an absent library; only the log tells that a file was
    // found but lacks the export. Two calls and one log line show that this outcome is remembered
    // too.
    EXPECT_EQ("dxcompiler.dll not found", c.error);
  }
  ASSERT_EQ(1u, logcapture::Lines().size());
  EXPECT_NE(std::string::npos, logcapture::Lines()[0].text.find("has no DxcCreateInstance"));
}

// The rows of the failure table that only another library can produce.
TEST(FakeLibrary, FailuresOfTheLibraryItself) {
  if (!Case("fake")) GTEST_SKIP() << "runs from the copy beside the fake library";
  // The source text is the only argument that differs between the rows, so it is what makes the
  // fake library fail in one way or another.
  const struct {
    const char* source;
    const char* error;
  } rows[] = {
      {"call fails", "no compiler output"},
      {"silent failure", "no compiler output"},
      {"no object", "no SPIR-V out"},
  };
  for (const auto& row : rows) {
    Compiled c;
    Compile(c, row.source, "main", "vs_6_0");
    EXPECT_EQ(nullptr, c.blob) << row.source;
    EXPECT_EQ(row.error, c.error) << row.source;
  }
  Compiled c;
  Compile(c, "anything", "main", "vs_6_0");
  ASSERT_NE(nullptr, c.blob) << c.error;
  // These four bytes are too short for a SPIR-V header. Getting them back unchanged shows that the
  // compile hands on the library's object without validating it again.
  EXPECT_EQ("SPV!", std::string(static_cast<const char*>(c.blob->GetBufferPointer()), c.blob->GetBufferSize()));
}

}  // namespace
}  // namespace gpu

// Our d3dcompiler_47.dll under Wine, loaded from beside the test by its full
// path: compiles sm5 pairs with the rewritten spellings, reports errors as
// text, refuses what it does not do, and disassembles what it made.
#include <windows.h>
#include <d3dcommon.h>
#include <d3dcompiler.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using CompileFn = HRESULT(WINAPI*)(const void*, SIZE_T, const char*, const D3D_SHADER_MACRO*, ID3DInclude*,
                                   const char*, const char*, UINT, UINT, ID3DBlob**, ID3DBlob**);
using DisassembleFn = HRESULT(WINAPI*)(const void*, SIZE_T, UINT, const char*, ID3DBlob**);
using CreateBlobFn = HRESULT(WINAPI*)(SIZE_T, ID3DBlob**);

// Loads the library afresh for each test and looks up its three entry points by name, so the tests
// call it as a program would, without an import library.
class D3DCompilerLibrary : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    // Keeps the folder with its last separator: `C:\t\a.exe` has it at index 4 and is cut to five
    // characters, `C:\t\`. With no separator npos + 1 is 0, and the folder is empty.
    folder.resize(folder.find_last_of(L"\\/") + 1);
    // The altered search path makes Windows look for the library's own dependencies beside the
    // library; the flag needs a full path.
    module_ = LoadLibraryExW((folder + L"d3dcompiler_47.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module_, nullptr);
    compile_ = Function<CompileFn>("D3DCompile");
    disassemble_ = Function<DisassembleFn>("D3DDisassemble");
    create_blob_ = Function<CreateBlobFn>("D3DCreateBlob");
    // A failed assertion here ends SetUp and the test body is skipped, but TearDown still runs.
    // That is why TearDown checks module_ before it frees it.
    ASSERT_TRUE(compile_ && disassemble_ && create_blob_);
  }
  template <typename F>
  F Function(const char* name) {
    // The step through `void (*)()` keeps the compiler from warning about a cast between unlike
    // function types. A missing export stays null and is caught by the assertion in SetUp.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  // Compiles with entry point `main`, no include handler and no flags. The caller must release
  // *code; the message blob is copied into errors, when asked for, and released here. Without
  // messages errors keeps its old value.
  HRESULT Compile(const std::string& text, const char* profile, ID3DBlob** code, std::string* errors,
                  const D3D_SHADER_MACRO* defines = nullptr) {
    ID3DBlob* messages = nullptr;
    HRESULT hr = compile_(text.data(), text.size(), "test.hlsl", defines, nullptr, "main", profile, 0, 0, code,
                          &messages);
    if (messages) {
      if (errors) *errors = static_cast<const char*>(messages->GetBufferPointer());
      messages->Release();
    }
    return hr;
  }

  HMODULE module_ = nullptr;
  CompileFn compile_ = nullptr;
  DisassembleFn disassemble_ = nullptr;
  CreateBlobFn create_blob_ = nullptr;
};

TEST_F(D3DCompilerLibrary, CompilesBothStagesWithRewrittenSpellings) {
  const std::string vs =
      "cbuffer VC : register(b0) { float4 c[4]; };\n"
      "struct O { float4 pos : SV_Position; float4 col : COLOR0; };\n"
      "O main(float4 p : POSITION) { O o; float pass = c[0].x; o.pos = p * pass;\n"
      "  o.col = (p.x > 1.#INF) ? float4(1,0,0,1) : float4(0,1,0,1); return o; }\n";
  const std::string ps =
      "Texture2D t0 : register(t0); SamplerState s0 : register(s0);\n"
      "float4 main(float4 pos : SV_Position, float4 col : COLOR0) : SV_Target0 {\n"
      "  if (col.a < 0.5) discard; return col * t0.SampleLevel(s0, pos.xy, 0); }\n";
  // The vertex shader holds both spellings, `pass` and `1.#INF`. The pixel shader runs under two
  // profiles, so the profile check below has to tell 5_0 from 4_0.
  for (auto [text, profile] : {std::pair{vs, "vs_5_0"}, std::pair{ps, "ps_5_0"}, std::pair{ps, "ps_4_0"}}) {
    ID3DBlob* code = nullptr;
    std::string errors;
    ASSERT_EQ(Compile(text, profile, &code, &errors), S_OK) << profile << ": " << errors;
    ASSERT_NE(code, nullptr);
    const auto* bytes = static_cast<const char*>(code->GetBufferPointer());
    ASSERT_GE(code->GetBufferSize(), 32u);
    // The length is given because the container is binary and has no NUL to end a string at.
    EXPECT_EQ(std::string(bytes, 4), "DXBC");
    ID3DBlob* text_blob = nullptr;
    ASSERT_EQ(disassemble_(bytes, code->GetBufferSize(), 0, nullptr, &text_blob), S_OK);
    // The disassembly names the profile, which shows that the code was made for the one asked for.
    EXPECT_NE(std::string(static_cast<const char*>(text_blob->GetBufferPointer())).find(profile), std::string::npos);
    text_blob->Release();
    code->Release();
  }
}

TEST_F(D3DCompilerLibrary, MacrosReachThePreprocessor) {
  // The pair of nulls ends the list. VALUE is defined nowhere in the source, so the compile can
  // succeed only if the macro arrives.
  const D3D_SHADER_MACRO defines[] = {{"VALUE", "0.25"}, {nullptr, nullptr}};
  ID3DBlob* code = nullptr;
  ASSERT_EQ(Compile("float4 main() : SV_Target { return VALUE; }", "ps_5_0", &code, nullptr, defines), S_OK);
  code->Release();
}

TEST_F(D3DCompilerLibrary, ErrorsComeBackAsText) {
  ID3DBlob* code = nullptr;
  std::string errors;
  EXPECT_TRUE(FAILED(Compile("float4 main() : SV_Target { return undefined_name; }", "ps_5_0", &code, &errors)));
  EXPECT_EQ(code, nullptr);
  EXPECT_NE(errors.find("undefined_name"), std::string::npos) << errors;
  // An old shader model is told apart from a faulty shader by its own status code.
  EXPECT_EQ(Compile("float4 main() : COLOR { return 0; }", "ps_3_0", &code, nullptr), E_NOTIMPL);
  // Calls the entry point directly, because the helper above passes the data of a std::string and
  // so cannot send a null source.
  EXPECT_EQ(compile_(nullptr, 0, nullptr, nullptr, nullptr, "main", "ps_5_0", 0, 0, &code, nullptr), E_INVALIDARG);
}

TEST_F(D3DCompilerLibrary, CreatesBlobsOfTheAskedSize) {
  ID3DBlob* blob = nullptr;
  ASSERT_EQ(create_blob_(48, &blob), S_OK);
  EXPECT_EQ(blob->GetBufferSize(), 48u);
  blob->Release();
}

}  // namespace

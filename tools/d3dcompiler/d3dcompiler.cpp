// Our test d3dcompiler_47.dll: D3DCompile, D3DCreateBlob and D3DDisassemble on
// the HLSL compiler of vkd3d 1.14 (built by scripts/third_party.sh outside the
// tree). Wine 8's own compiler cannot compile the generated shaders, so the
// Direct3D tests load this one beside the executable as a native library. It
// compiles shader models 4 and 5 to DXBC (TPF), after rewriting the two
// spellings vkd3d does not take (source_rewrite.h).
#include <windows.h>
#include <d3dcommon.h>
#include <d3dcompiler.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <vkd3d_shader.h>
}

#include "tools/d3dcompiler/source_rewrite.h"

// vkd3d's debug output reads its level from this variable.
extern "C" const char* const vkd3d_dbg_env_name = "VKD3D_SHADER_DEBUG";

namespace d3dcompiler {
namespace {

class Blob final : public ID3DBlob {
 public:
  explicit Blob(size_t size) : bytes_(size) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ID3D10Blob)) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
  LONG references_ = 1;
};

HRESULT MakeBlob(const void* data, size_t size, ID3DBlob** out) {
  Blob* blob = new (std::nothrow) Blob(size);
  if (!blob) return E_OUTOFMEMORY;
  if (size) std::memcpy(blob->GetBufferPointer(), data, size);
  *out = blob;
  return S_OK;
}

// vkd3d's messages become the error blob (text with its terminating NUL).
void TakeMessages(char* messages, ID3DBlob** errors) {
  if (errors) {
    *errors = nullptr;
    if (messages && *messages) MakeBlob(messages, std::strlen(messages) + 1, errors);
  }
  vkd3d_shader_free_messages(messages);
}

HRESULT ResultOf(int vkd3d_result) {
  switch (vkd3d_result) {
    case VKD3D_OK: return S_OK;
    case VKD3D_ERROR_OUT_OF_MEMORY: return E_OUTOFMEMORY;
    case VKD3D_ERROR_INVALID_ARGUMENT: return E_INVALIDARG;
    case VKD3D_ERROR_NOT_IMPLEMENTED: return E_NOTIMPL;
    default: return E_FAIL;
  }
}

// Shader models 4 and 5 only ("vs_5_0", "ps_4_0", ...): sm2/3 and effects
// are of no use to our renderers.
bool ProfileIsTpf(const char* profile) {
  return profile && std::strlen(profile) >= 4 && (profile[3] == '4' || profile[3] == '5');
}

}  // namespace
}  // namespace d3dcompiler

using namespace d3dcompiler;

extern "C" __declspec(dllexport) HRESULT WINAPI D3DCreateBlob(SIZE_T size, ID3DBlob** blob) {
  if (!blob) return E_POINTER;
  *blob = nullptr;
  Blob* made = new (std::nothrow) Blob(size);
  if (!made) return E_OUTOFMEMORY;
  *blob = made;
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI D3DCompile(
    const void* data, SIZE_T size, const char* filename, const D3D_SHADER_MACRO* defines,
    ID3DInclude* include, const char* entry, const char* target, UINT flags, UINT effect_flags,
    ID3DBlob** code, ID3DBlob** errors) {
  (void)effect_flags;
  if (code) *code = nullptr;
  if (errors) *errors = nullptr;
  if (!data || !code || !entry || !target) return E_INVALIDARG;
  if (!ProfileIsTpf(target)) return E_NOTIMPL;
  // Includes are not supported: generated shaders are self-contained.
  if (include) return E_NOTIMPL;

  const std::string source = RewriteForVkd3d(std::string_view(static_cast<const char*>(data), size));
  std::vector<vkd3d_shader_macro> macros;
  for (const D3D_SHADER_MACRO* m = defines; m && m->Name; ++m) macros.push_back({m->Name, m->Definition});

  vkd3d_shader_compile_option options[2] = {
      {VKD3D_SHADER_COMPILE_OPTION_API_VERSION, VKD3D_SHADER_API_VERSION_1_14},
      {VKD3D_SHADER_COMPILE_OPTION_PACK_MATRIX_ORDER,
       (flags & D3DCOMPILE_PACK_MATRIX_ROW_MAJOR) ? VKD3D_SHADER_COMPILE_OPTION_PACK_MATRIX_ROW_MAJOR
                                                  : VKD3D_SHADER_COMPILE_OPTION_PACK_MATRIX_COLUMN_MAJOR},
  };
  vkd3d_shader_preprocess_info preprocess = {};
  preprocess.type = VKD3D_SHADER_STRUCTURE_TYPE_PREPROCESS_INFO;
  preprocess.macros = macros.data();
  preprocess.macro_count = static_cast<unsigned>(macros.size());
  vkd3d_shader_hlsl_source_info hlsl = {};
  hlsl.type = VKD3D_SHADER_STRUCTURE_TYPE_HLSL_SOURCE_INFO;
  hlsl.next = &preprocess;
  hlsl.entry_point = entry;
  hlsl.profile = target;
  vkd3d_shader_compile_info info = {};
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  info.next = &hlsl;
  info.source = {source.data(), source.size()};
  info.source_type = VKD3D_SHADER_SOURCE_HLSL;
  info.target_type = VKD3D_SHADER_TARGET_DXBC_TPF;
  info.options = options;
  info.option_count = 2;
  info.log_level = VKD3D_SHADER_LOG_INFO;
  info.source_name = filename ? filename : "source";

  vkd3d_shader_code out = {};
  char* messages = nullptr;
  const int result = vkd3d_shader_compile(&info, &out, &messages);
  TakeMessages(messages, errors);
  if (result < 0) return ResultOf(result);
  const HRESULT hr = MakeBlob(out.code, out.size, code);
  vkd3d_shader_free_shader_code(&out);
  return hr;
}

// For diagnosis: DXBC back to assembly text.
extern "C" __declspec(dllexport) HRESULT WINAPI D3DDisassemble(const void* data, SIZE_T size, UINT flags,
                                                               const char* comments, ID3DBlob** disassembly) {
  (void)flags;
  (void)comments;
  if (!data || !disassembly) return E_INVALIDARG;
  *disassembly = nullptr;
  vkd3d_shader_compile_info info = {};
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  info.source = {data, size};
  info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
  info.target_type = VKD3D_SHADER_TARGET_D3D_ASM;
  info.log_level = VKD3D_SHADER_LOG_INFO;
  vkd3d_shader_code out = {};
  char* messages = nullptr;
  const int result = vkd3d_shader_compile(&info, &out, &messages);
  vkd3d_shader_free_messages(messages);
  if (result < 0) return ResultOf(result);
  // Text with its terminating NUL, as the platform's function returns it.
  std::string text(static_cast<const char*>(out.code), out.size);
  vkd3d_shader_free_shader_code(&out);
  return MakeBlob(text.c_str(), text.size() + 1, disassembly);
}

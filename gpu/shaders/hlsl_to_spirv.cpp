/*
 * Compiles HLSL to SPIR-V with the DXC library and hands the result back in a Direct3D blob. The
 * library's factory function is resolved once per process, while compiler objects are made once
 * per thread and kept in a fiber-local slot. A compile fetches or creates its thread's object,
 * runs it, copies the output and releases the result objects, but not the compiler. Compile
 * failures are returned as text; only the library lookup logs.
 */
#include "gpu/shaders/hlsl_to_spirv.h"

#include <d3dcompiler.h>

#include <cstring>

#include "host/log.h"

namespace gpu {
namespace {

// The process's DxcCreateInstance: resolved on first need, kept also when
// null, so that a missing library is looked for once.
dxc::CreateInstanceProc CreateInstance() {
  // Initialization of a local static runs once even if several threads arrive together; the others
  // wait for it.
  static const dxc::CreateInstanceProc proc = LoadDxcCreateInstance();
  return proc;
}

// This thread's compiler, in a fiber-local slot whose callback the system
// runs when the thread ends, whoever started the thread: it releases the compiler.
DWORD CompilerSlot() {
  static const DWORD slot = FlsAlloc([](void* compiler) {
    if (compiler) static_cast<dxc::Compiler3*>(compiler)->Release();
  });
  return slot;
}

dxc::Compiler3* ThreadCompiler() {
  // The slot reads null until this thread has stored a compiler, so null means either that or no
  // slot at all.
  const DWORD slot = CompilerSlot();
  return slot == FLS_OUT_OF_INDEXES ? nullptr : static_cast<dxc::Compiler3*>(FlsGetValue(slot));
}

// One byte to one UTF-16 unit: entries and profiles are ASCII.
std::wstring Widen(const std::string& text) {
  std::wstring out;
  // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (unsigned char c : text) out += static_cast<wchar_t>(c);
  return out;
}

template <typename T>
void ReleaseIf(T* object) {
  if (object) object->Release();
}

std::wstring ModuleFolder(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A buffer that is too small yields a cut-off path and a return value equal to the buffer
    // size, so the loop doubles it, 260 to 520 and on, until the result is shorter.
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : path.substr(0, slash);
}

std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // For a buffer that is too small the call returns the size needed, so a value of MAX_PATH or
  // more means that folder was not filled in.
  return n == 0 || n >= MAX_PATH ? L"" : std::wstring(folder, n);
}

std::string Narrow(const std::wstring& text) {
  // With length -1 the count includes the terminator, so 1 means an empty text and out needs n - 1
  // characters.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(n - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

dxc::CreateInstanceProc LoadDxcCreateInstance() {
  // By full path only: a dxcompiler.dll planted in the current folder or on
  // PATH must never be loaded. Its own imports resolve from its folder and
  // the system folder.
  for (const std::wstring& folder : {ModuleFolder(nullptr), SystemFolder()}) {
    if (folder.empty()) continue;
    const std::wstring path = folder + L"\\dxcompiler.dll";
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) continue;
    // The module stays loaded for the rest of the process.
    const auto proc = reinterpret_cast<dxc::CreateInstanceProc>(
        reinterpret_cast<void*>(GetProcAddress(module, "DxcCreateInstance")));
    // A library without the export ends the search: the system folder is not tried after it.
    if (!proc) {
      Log(LogError, "gpu: %s has no DxcCreateInstance", Narrow(path).c_str());
      return nullptr;
    }
    Log(LogInfo, "gpu: shader compiler %s", Narrow(path).c_str());
    return proc;
  }
  Log(LogError, "gpu: dxcompiler.dll is neither beside the executable nor in the system folder");
  return nullptr;
}

ID3DBlob* CompileHlslToSpirv(ID3DBlob*& out, const std::string& source, const std::string& entry,
                             const std::string& profile, std::string& error) {
  out = nullptr;
  dxc::Compiler3* compiler = ThreadCompiler();
  if (!compiler) {
    const dxc::CreateInstanceProc create = CreateInstance();
    void* made = nullptr;
    // The slot is checked before the compiler is created, so none is made that could not be stored
    // and later released.
    if (!create || CompilerSlot() == FLS_OUT_OF_INDEXES ||
        FAILED(create(dxc::kClsidCompiler, dxc::kIidCompiler3, &made)) || !made) {
      error = "dxcompiler.dll not found";
      return out;
    }
    compiler = static_cast<dxc::Compiler3*>(made);
    // The slot now holds the only reference, released by its callback when the thread ends.
    FlsSetValue(CompilerSlot(), compiler);
  }

  // The argument array stores bare pointers into these strings, so they must live until Compile
  // returns.
  const std::wstring wideProfile = Widen(profile), wideEntry = Widen(entry);
  // The shifts separate the register classes within one set: b0 becomes binding 0, t2 binding 6,
  // s3 binding 11. Only four textures fit before the samplers start at 8. The position-w option
  // makes the pixel shader see w as Direct3D defines it, the reciprocal of what Vulkan supplies.
  const wchar_t* arguments[] = {
      L"-spirv",
      L"-T", wideProfile.c_str(),
      L"-E", wideEntry.c_str(),
      L"-HV", L"2018",
      L"-fspv-target-env=vulkan1.1",
      L"-fspv-entrypoint-name=main",
      L"-fvk-use-dx-position-w",
      L"-fvk-b-shift", L"0", L"0",
      L"-fvk-t-shift", L"4", L"0",
      L"-fvk-s-shift", L"8", L"0",
  };
  // Compile is given the literal 19, so a changed argument list must change both numbers.
  static_assert(sizeof(arguments) / sizeof(arguments[0]) == 19);
  const dxc::Buffer buffer = {source.data(), source.size(), dxc::kUtf8};

  dxc::Result* result = nullptr;
  // Starting from failure sends a failed call or a null result down the error path below.
  HRESULT status = E_FAIL;
  if (SUCCEEDED(compiler->Compile(&buffer, arguments, 19, nullptr, dxc::kIidResult,
                                             reinterpret_cast<void**>(&result))) &&
      result) {
    if (FAILED(result->GetStatus(&status))) status = E_FAIL;
  }

  if (FAILED(status)) {
    dxc::BlobUtf8* errors = nullptr;
    if (result) result->GetOutput(dxc::kOutErrors, dxc::kIidBlobUtf8, reinterpret_cast<void**>(&errors), nullptr);
    if (errors && errors->GetStringLength() != 0) {
      error.assign(errors->GetStringPointer(), errors->GetStringLength());
    } else {
      error = "no compiler output";
    }
    ReleaseIf(errors);
    ReleaseIf(result);
    return out;
  }

  dxc::Blob* object = nullptr;
  // The return value is not needed: object stays null if there is no output, and the test below
  // covers that.
  result->GetOutput(dxc::kOutObject, dxc::kIidBlob, reinterpret_cast<void**>(&object), nullptr);
  ID3DBlob* blob = nullptr;
  if (object && SUCCEEDED(D3DCreateBlob(object->GetBufferSize(), &blob)) && blob) {
    std::memcpy(blob->GetBufferPointer(), object->GetBufferPointer(), object->GetBufferSize());
    out = blob;
  } else {
    error = "no SPIR-V out";
  }
  ReleaseIf(object);
  ReleaseIf(result);
  return out;
}

}  // namespace gpu

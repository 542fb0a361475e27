// A dxcompiler.dll whose compiler fails in the ways the real one may but ours
// never does, chosen by the source text: "call fails" (Compile itself fails),
// "silent failure" (failed status, no messages), "no object" (success without
// SPIR-V). Anything else compiles to four bytes.
#include <cstring>
#include <string>

#include "gpu/shaders/dxc_interface.h"

namespace {

// Supplies the COM plumbing for the fakes below. An object starts with one reference, owned by
// whoever receives it, and deletes itself when the last is released.
template <typename Base>
struct Counted : Base {
  LONG references = 1;
  // Must be virtual: Release deletes through this base, and Blob's string has to be destroyed with
  // it.
  virtual ~Counted() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const LONG left = InterlockedDecrement(&references);
    if (left == 0) delete this;
    return left;
  }
  // Ignores the requested id and hands out the same object with one more reference.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    AddRef();
    *object = this;
    return S_OK;
  }
};

// Owns its bytes, so the pointers it returns last only as long as the blob and its string stay
// unchanged.
struct Blob final : Counted<dxc::BlobUtf8> {
  std::string bytes;
  void* STDMETHODCALLTYPE GetBufferPointer() override { return bytes.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes.size(); }
  HRESULT STDMETHODCALLTYPE GetEncoding(BOOL*, UINT32*) override { return E_NOTIMPL; }
  const char* STDMETHODCALLTYPE GetStringPointer() override { return bytes.c_str(); }
  SIZE_T STDMETHODCALLTYPE GetStringLength() override { return bytes.size(); }
};

// Compile sets status and object to pick the failure; the defaults describe a success.
struct Result final : Counted<dxc::Result> {
  HRESULT status = S_OK;
  bool object = true;
  HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* s) override {
    *s = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResult(dxc::Blob**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetErrorBuffer(dxc::BlobEncoding**) override { return E_NOTIMPL; }
  BOOL STDMETHODCALLTYPE HasOutput(dxc::OutKind) override { return FALSE; }
  HRESULT STDMETHODCALLTYPE GetOutput(dxc::OutKind kind, REFIID, void** out, IUnknown**) override {
    *out = nullptr;
    // Errors are answered even after a success, so a caller has to tell messages from none by the
    // length, which is zero here.
    if (kind == dxc::kOutErrors) {
      *out = static_cast<dxc::BlobUtf8*>(new Blob);  // empty
      return S_OK;
    }
    // With object false this fails while GetStatus still reports S_OK, which is the "no object"
    // case.
    if (kind != dxc::kOutObject || !object) return E_INVALIDARG;
    Blob* blob = new Blob;
    blob->bytes = "SPV!";
    *out = static_cast<dxc::BlobUtf8*>(blob);
    return S_OK;
  }
  UINT32 STDMETHODCALLTYPE GetNumOutputs() override { return 0; }
  dxc::OutKind STDMETHODCALLTYPE GetOutputByIndex(UINT32) override { return dxc::kOutNone; }
  dxc::OutKind STDMETHODCALLTYPE PrimaryOutput() override { return dxc::kOutObject; }
};

// Each Compile that gets as far as a result hands the caller a new one to release.
struct Compiler final : Counted<dxc::Compiler3> {
  HRESULT STDMETHODCALLTYPE Compile(const dxc::Buffer* source, const wchar_t**, UINT32, IUnknown*, REFIID,
                                    void** out) override {
    // Built from pointer and size, so the source needs no closing zero. The comparisons below take
    // the whole text: "call fails" plus a newline would compile.
    const std::string text(static_cast<const char*>(source->ptr), source->size);
    *out = nullptr;
    if (text == "call fails") return E_FAIL;
    Result* result = new Result;
    // The call itself still returns S_OK; the failure shows only in the result's status.
    if (text == "silent failure") result->status = E_FAIL;
    if (text == "no object") result->object = false;
    *out = static_cast<dxc::Result*>(result);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Disassemble(const dxc::Buffer*, REFIID, void**) override { return E_NOTIMPL; }
};

}  // namespace

// C linkage keeps the exported name undecorated for lookup by name. Both ids are ignored, and each
// call creates a compiler whose single reference passes to the caller.
extern "C" __declspec(dllexport) HRESULT WINAPI DxcCreateInstance(REFCLSID, REFIID, void** object) {
  *object = static_cast<dxc::Compiler3*>(new Compiler);
  return S_OK;
}

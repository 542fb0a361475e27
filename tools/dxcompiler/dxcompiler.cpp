// Our dxcompiler.dll: the compiler object, its result and its blobs behind
// DxcCreateInstance, for systems without the platform's own library (Debian
// and Wine). It compiles HLSL to SPIR-V only; see hlsl_compiler.h.
#include <new>
#include <string>
#include <vector>

#include "gpu/shaders/dxc_interface.h"
#include "tools/dxcompiler/hlsl_compiler.h"

namespace dxcompiler {
namespace {

bool Same(REFIID a, const GUID& b) { return IsEqualGUID(a, b); }

// Reference counting shared by the three objects; Interfaces answers
// QueryInterface for the identifiers the object implements.
template <typename Base>
class Object : public Base {
 public:
  // Release deletes through this class, so the destructor must be virtual for Result to let go of
  // its blobs.
  virtual ~Object() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because references_ is gone once the object has deleted
    // itself.
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return left;
  }
  // Hands out the same pointer for each identifier that Implements accepts, so Base must reach all
  // of those interfaces by single inheritance. The caller receives a reference of its own, and a
  // null pointer when the identifier is refused.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!Implements(iid)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<Base*>(this);
    return S_OK;
  }

 protected:
  virtual bool Implements(REFIID iid) const = 0;

 private:
  // A new object starts with its creator's reference. The creator must either release it or pass
  // it on without another AddRef.
  LONG references_ = 1;
};

// Bytes, or UTF-8 text with a terminating NUL that the buffer size counts.
class Blob final : public Object<dxc::BlobUtf8> {
 public:
  // Copies the data, so the source may go away afterwards. Returns null when the object cannot be
  // allocated.
  static Blob* OfBytes(const void* data, size_t size) {
    Blob* blob = new (std::nothrow) Blob(false);
    if (blob) blob->bytes_.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
    return blob;
  }
  // The text "ab" gives a buffer size of 3 and a string length of 2; an empty text gives 1 and 0.
  static Blob* OfText(const std::string& text) {
    Blob* blob = new (std::nothrow) Blob(true);
    if (blob) {
      blob->bytes_.assign(text.begin(), text.end());
      blob->bytes_.push_back('\0');
    }
    return blob;
  }
  void* STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }
  // Either pointer may be null. Plain bytes report an unknown encoding and code page 0.
  HRESULT STDMETHODCALLTYPE GetEncoding(BOOL* known, UINT32* codePage) override {
    if (known) *known = text_;
    if (codePage) *codePage = text_ ? dxc::kUtf8 : 0;
    return S_OK;
  }
  // Plain bytes have no terminating NUL, so they are not offered as a string.
  const char* STDMETHODCALLTYPE GetStringPointer() override { return text_ ? bytes_.data() : nullptr; }
  // The subtraction cannot wrap, because OfText has put at least the NUL into the buffer.
  SIZE_T STDMETHODCALLTYPE GetStringLength() override { return text_ ? bytes_.size() - 1 : 0; }

 protected:
  bool Implements(REFIID iid) const override {
    // Only a text blob answers to the UTF-8 interface; asking SPIR-V for it gives E_NOINTERFACE.
    return Same(iid, IID_IUnknown) || Same(iid, dxc::kIidBlob) || Same(iid, dxc::kIidBlobEncoding) ||
           (text_ && Same(iid, dxc::kIidBlobUtf8));
  }

 private:
  explicit Blob(bool text) : text_(text) {}
  std::vector<char> bytes_;
  bool text_;
};

// The outcome of one compile: its status, the SPIR-V (on success) and the
// messages (always, possibly empty).
class Result final : public Object<dxc::Result> {
 public:
  // Takes over the caller's reference to each blob without AddRef, and the destructor gives it
  // back. A null object stands for a compile that made no code.
  Result(HRESULT status, Blob* object, Blob* errors) : status_(status), object_(object), errors_(errors) {}
  ~Result() override {
    if (object_) object_->Release();
    if (errors_) errors_->Release();
  }
  HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  // After a failed compile this gives S_OK and a null pointer, while GetOutput answers the same
  // question with E_INVALIDARG. Callers must look at the status or the pointer.
  HRESULT STDMETHODCALLTYPE GetResult(dxc::Blob** object) override {
    return Hand(object_, dxc::kIidBlob, reinterpret_cast<void**>(object));
  }
  HRESULT STDMETHODCALLTYPE GetErrorBuffer(dxc::BlobEncoding** errors) override {
    return Hand(errors_, dxc::kIidBlobEncoding, reinterpret_cast<void**>(errors));
  }
  BOOL STDMETHODCALLTYPE HasOutput(dxc::OutKind kind) override { return Of(kind) != nullptr; }
  HRESULT STDMETHODCALLTYPE GetOutput(dxc::OutKind kind, REFIID iid, void** object, IUnknown** outputName) override {
    if (outputName) *outputName = nullptr;
    if (!object) return E_POINTER;
    *object = nullptr;
    Blob* blob = Of(kind);
    return blob ? blob->QueryInterface(iid, object) : E_INVALIDARG;
  }
  UINT32 STDMETHODCALLTYPE GetNumOutputs() override { return (object_ ? 1 : 0) + (errors_ ? 1 : 0); }
  // Indices run without gaps over the blobs that exist: after a success 0 is the object and 1 the
  // errors, after a failed compile 0 is the errors.
  dxc::OutKind STDMETHODCALLTYPE GetOutputByIndex(UINT32 index) override {
    if (object_ && index == 0) return dxc::kOutObject;
    if (errors_ && index == (object_ ? 1u : 0u)) return dxc::kOutErrors;
    return dxc::kOutNone;
  }
  dxc::OutKind STDMETHODCALLTYPE PrimaryOutput() override { return dxc::kOutObject; }

 protected:
  bool Implements(REFIID iid) const override {
    return Same(iid, IID_IUnknown) || Same(iid, dxc::kIidOperationResult) || Same(iid, dxc::kIidResult);
  }

 private:
  // The pointer returned is borrowed; callers take a reference through QueryInterface before it
  // leaves the object.
  Blob* Of(dxc::OutKind kind) const {
    return kind == dxc::kOutObject ? object_ : kind == dxc::kOutErrors ? errors_ : nullptr;
  }
  static HRESULT Hand(Blob* blob, const GUID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    return blob ? blob->QueryInterface(iid, object) : S_OK;
  }
  HRESULT status_;
  Blob* object_;
  Blob* errors_;
};

// Has no fields of its own, so calls to Compile share nothing through the object but its reference
// count.
class Compiler final : public Object<dxc::Compiler3> {
 public:
  // Tells two kinds of failure apart. A bad call or lack of memory gives an error code and no
  // result; a rejected argument, encoding or shader gives S_OK and a Result whose status and
  // messages say what went wrong.
  HRESULT STDMETHODCALLTYPE Compile(const dxc::Buffer* source, const wchar_t** arguments, UINT32 argumentCount,
                                    IUnknown*, REFIID iid, void** result) override {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (!source || (!source->ptr && source->size != 0) || (!arguments && argumentCount != 0)) return E_INVALIDARG;
    // Checked before the work starts, so a compile is not wasted on an interface that cannot be
    // given. It also lets the end of the method hand out the pointer by a plain cast.
    if (!Same(iid, IID_IUnknown) && !Same(iid, dxc::kIidOperationResult) && !Same(iid, dxc::kIidResult)) {
      return E_NOINTERFACE;
    }
    std::vector<std::u16string> args;
    for (UINT32 i = 0; i < argumentCount; ++i) {
      // A null entry is read as an empty string, which matches no option.
      const wchar_t* a = arguments[i] ? arguments[i] : L"";
      // Needs a wchar_t of two bytes, as on Windows, since the characters are read in place as
      // UTF-16.
      args.emplace_back(reinterpret_cast<const char16_t*>(a));
    }
    HRESULT status = E_FAIL;
    Output output;
    Options options;
    if (source->encoding != 0 && source->encoding != dxc::kUtf8) {
      status = E_INVALIDARG;
      output.messages = "only UTF-8 sources are supported";
    } else if (!ParseArguments(args, options, output.messages)) {
      status = E_INVALIDARG;
    } else {
      try {
        output = dxcompiler::Compile(std::string(static_cast<const char*>(source->ptr), source->size), options);
        status = output.ok ? S_OK : E_FAIL;
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      } catch (...) {
        // Starts again from an empty output, with ok false, so that no SPIR-V goes out beside this
        // message.
        output = Output{};
        output.messages = "internal compiler error";
      }
    }
    // SPIR-V is counted in 32-bit words and the blob in bytes, hence the factor 4.
    Blob* object = output.ok ? Blob::OfBytes(output.spirv.data(), output.spirv.size() * 4) : nullptr;
    Blob* errors = Blob::OfText(output.messages);
    Result* made = new (std::nothrow) Result(status, object, errors);
    // Once made exists it owns both blobs, and releasing it releases them. Only without it must
    // they be released one by one; doing both would release them twice.
    if (!made || !errors || (output.ok && !object)) {
      if (made) made->Release();
      else {
        if (object) object->Release();
        if (errors) errors->Release();
      }
      return E_OUTOFMEMORY;
    }
    *result = static_cast<dxc::Result*>(made);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Disassemble(const dxc::Buffer*, REFIID, void** result) override {
    if (result) *result = nullptr;
    return E_NOTIMPL;
  }

 protected:
  bool Implements(REFIID iid) const override { return Same(iid, IID_IUnknown) || Same(iid, dxc::kIidCompiler3); }
};

}  // namespace
}  // namespace dxcompiler

extern "C" HRESULT WINAPI DxcCreateInstance(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The compiler is the one class this library can create.
  if (!IsEqualGUID(clsid, dxc::kClsidCompiler)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* compiler = new (std::nothrow) dxcompiler::Compiler;
  if (!compiler) return E_OUTOFMEMORY;
  const HRESULT hr = compiler->QueryInterface(iid, object);
  // Drops the creator's reference. After a successful query the count goes from 2 to 1 and the
  // caller holds the object; after a refused one it goes from 1 to 0 and the object is deleted.
  compiler->Release();
  return hr;
}

#pragma once
// The part of the shader compiler library's COM interface that the SPIR-V
// compile uses: the compiler, its result and its blobs, with their class and
// interface identifiers. Written from what the compile relies on; the vtable
// order of each interface is that of the library, so the platform's own
// dxcompiler.dll and ours (tools/dxcompiler) both serve it.
#include <windows.h>
#include <unknwn.h>

namespace dxc {

constexpr GUID kClsidCompiler = {0x73E22D93, 0xE6CE, 0x47F3, {0xB5, 0xBF, 0xF0, 0x66, 0x4F, 0x39, 0xC1, 0xB0}};
constexpr GUID kIidCompiler3 = {0x228B4687, 0x5A6A, 0x4730, {0x90, 0x0C, 0x97, 0x02, 0xB2, 0x20, 0x3F, 0x54}};
constexpr GUID kIidResult = {0x58346CDA, 0xDDE7, 0x4497, {0x94, 0x61, 0x6F, 0x87, 0xAF, 0x5E, 0x06, 0x59}};
constexpr GUID kIidOperationResult = {0xCEDB484A, 0xD4E9, 0x445A, {0xB9, 0x91, 0xCA, 0x21, 0xCA, 0x15, 0x7D, 0xC2}};
constexpr GUID kIidBlob = {0x8BA5FB08, 0x5195, 0x40E2, {0xAC, 0x58, 0x0D, 0x98, 0x9C, 0x3A, 0x01, 0x02}};
constexpr GUID kIidBlobEncoding = {0x7241D424, 0x2646, 0x4191, {0x97, 0xC0, 0x98, 0xE9, 0x6E, 0x42, 0xFC, 0x68}};
constexpr GUID kIidBlobUtf8 = {0x3DA636C9, 0xBA71, 0x4024, {0xA3, 0x01, 0x30, 0xCB, 0xF1, 0x25, 0x30, 0x5B}};

// The code page of a UTF-8 source.
constexpr UINT32 kUtf8 = 65001;

enum OutKind : UINT32 { kOutNone = 0, kOutObject = 1, kOutErrors = 2 };

// A source to compile.
struct Buffer {
  const void* ptr;
  SIZE_T size;
  UINT32 encoding;
};

struct Blob : IUnknown {
  virtual void* STDMETHODCALLTYPE GetBufferPointer() = 0;
  virtual SIZE_T STDMETHODCALLTYPE GetBufferSize() = 0;
};

struct BlobEncoding : Blob {
  virtual HRESULT STDMETHODCALLTYPE GetEncoding(BOOL* known, UINT32* codePage) = 0;
};

// Text; the buffer holds the string and its terminating NUL.
struct BlobUtf8 : BlobEncoding {
  virtual const char* STDMETHODCALLTYPE GetStringPointer() = 0;
  virtual SIZE_T STDMETHODCALLTYPE GetStringLength() = 0;
};

struct OperationResult : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResult(Blob** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetErrorBuffer(BlobEncoding** errors) = 0;
};

struct Result : OperationResult {
  virtual BOOL STDMETHODCALLTYPE HasOutput(OutKind kind) = 0;
  // outputName (a wide-text blob in the library) may be null; ours gives none.
  virtual HRESULT STDMETHODCALLTYPE GetOutput(OutKind kind, REFIID iid, void** object,
                                              IUnknown** outputName) = 0;
  virtual UINT32 STDMETHODCALLTYPE GetNumOutputs() = 0;
  virtual OutKind STDMETHODCALLTYPE GetOutputByIndex(UINT32 index) = 0;
  virtual OutKind STDMETHODCALLTYPE PrimaryOutput() = 0;
};

struct Compiler3 : IUnknown {
  // includeHandler: none is ever passed here, so it stays an IUnknown.
  virtual HRESULT STDMETHODCALLTYPE Compile(const Buffer* source, const wchar_t** arguments,
                                            UINT32 argumentCount, IUnknown* includeHandler,
                                            REFIID iid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Disassemble(const Buffer* object, REFIID iid, void** result) = 0;
};

using CreateInstanceProc = HRESULT(WINAPI*)(REFCLSID clsid, REFIID iid, void** object);

}  // namespace dxc

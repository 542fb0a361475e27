/*
 * Encodes level 0 of an Image as a PNG file and decodes image files into one-level BGRA images, as
 * chains of WIC calls. Each step runs only while the status so far is a success, and interface
 * pointers start out null, so a failure anywhere falls through to the same releases. ConvertToBgra
 * is the shared decoding step: ReadImageFile gives it a frame from disk, and WritePng reaches it
 * through DecodeBlocks for block-compressed levels. COM must be initialised on the calling thread
 * before the first call.
 */
#include "gpu/texture_images.h"

#include <windows.h>
#include <wincodec.h>

#include <mutex>
#include <vector>

namespace gpu::texturedumper {
namespace {

// Accepts null and resets the caller's pointer, so the cleanup code can release every interface
// without knowing how far the chain got.
template <typename T>
void Release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

IWICImagingFactory* Factory() {
  static IWICImagingFactory* factory = nullptr;
  static std::once_flag made;
  // The creation is tried once. If it fails, every later call returns null too, which is why
  // callers test the result.
  std::call_once(made, [] {
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory))))
      factory = nullptr;
  });
  return factory;
}

// Decodes a source as 32-bit BGRA pixels with a row pitch of width x 4.
HRESULT ConvertToBgra(IWICImagingFactory* factory, IWICBitmapSource* source, uint32_t& width, uint32_t& height,
                      std::vector<uint8_t>& pixels, bool checkSize) {
  IWICFormatConverter* converter = nullptr;
  HRESULT hr = factory->CreateFormatConverter(&converter);
  if (SUCCEEDED(hr))
    hr = converter->Initialize(source, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  UINT w = 0, h = 0;
  if (SUCCEEDED(hr)) hr = converter->GetSize(&w, &h);
  // The sides are tested before the buffer is sized, so a damaged file cannot ask for a huge
  // allocation. DecodeBlocks skips this test and compares the result with the known size instead.
  if (SUCCEEDED(hr) && checkSize && (w == 0 || h == 0 || w > MaxImageSide || h > MaxImageSide)) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    pixels.resize(size_t(w) * h * 4);
    hr = converter->CopyPixels(nullptr, w * 4, UINT(pixels.size()), pixels.data());
  }
  // The sides are written even on failure, so callers must look at the status before using them.
  width = w;
  height = h;
  Release(converter);
  return hr;
}

// A block-compressed level 0 as BGRA, through a one-level DDS file in memory.
HRESULT DecodeBlocks(IWICImagingFactory* factory, const Image& image, std::vector<uint8_t>& pixels) {
  const ImageLevel& level = image.levels[0];
  // WIC decodes DDS files rather than bare blocks, so a header describing one level goes in front
  // of the level's bytes.
  std::vector<uint8_t> file =
      DdsHeader(image.format, image.width, image.height, level.rowPitch, uint32_t(level.bytes.size()), 1);
  file.insert(file.end(), level.bytes.begin(), level.bytes.end());
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  HRESULT hr = factory->CreateStream(&stream);
  // The stream reads from this buffer without copying it, so `file` has to outlive the stream,
  // decoder and frame; all three are released before the function returns.
  if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(file.data(), DWORD(file.size()));
  if (SUCCEEDED(hr)) hr = factory->CreateDecoder(GUID_ContainerFormatDds, nullptr, &decoder);
  if (SUCCEEDED(hr)) hr = decoder->Initialize(stream, WICDecodeMetadataCacheOnDemand);
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame);
  uint32_t width = 0, height = 0;
  if (SUCCEEDED(hr)) hr = ConvertToBgra(factory, frame, width, height, pixels, false);
  // WritePng goes on to read the pixels with the image's own width and height, so a decoded size
  // that differs would make it read wrong rows or run past the buffer.
  if (SUCCEEDED(hr) && (width != image.width || height != image.height)) hr = E_FAIL;
  Release(frame);
  Release(decoder);
  Release(stream);
  return hr;
}

}  // namespace

long WritePng(const std::filesystem::path& path, const Image& image) {
  IWICImagingFactory* factory = Factory();
  if (!factory) return E_FAIL;  // 0x80004005
  if (image.levels.empty()) return E_FAIL;
  std::vector<uint8_t> decoded;
  const uint8_t* pixels = image.levels[0].bytes.data();
  // An uncompressed level is passed on with its own row pitch and no conversion, so its bytes must
  // already be in BGRA order.
  UINT pitch = image.levels[0].rowPitch;
  HRESULT hr = S_OK;
  if (IsBlockFormat(image.format)) {
    hr = DecodeBlocks(factory, image, decoded);
    pixels = decoded.data();
    pitch = image.width * 4;
  }
  IWICBitmap* bitmap = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  if (SUCCEEDED(hr))
    hr = factory->CreateBitmapFromMemory(image.width, image.height, GUID_WICPixelFormat32bppBGRA, pitch,
                                         UINT(size_t(pitch) * image.height), const_cast<BYTE*>(pixels), &bitmap);
  if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
  if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
  if (SUCCEEDED(hr)) hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
  if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
  if (SUCCEEDED(hr)) hr = frame->SetSize(image.width, image.height);
  // SetPixelFormat may overwrite its argument with the format the encoder picks, so it gets a
  // local copy of the constant.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  if (SUCCEEDED(hr)) hr = frame->WriteSource(bitmap, nullptr);
  // The frame has to be committed before the encoder, whose own commit finishes the file.
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  Release(frame);
  Release(encoder);
  Release(stream);
  Release(bitmap);
  return hr;
}

bool ReadImageFile(const std::filesystem::path& path, Image& out) {
  // Cleared first, so that every failure leaves the caller an empty image.
  out = Image{};
  IWICImagingFactory* factory = Factory();
  if (!factory) return false;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  HRESULT hr = factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                  &decoder);
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame);
  ImageLevel level;
  uint32_t width = 0, height = 0;
  if (SUCCEEDED(hr)) hr = ConvertToBgra(factory, frame, width, height, level.bytes, true);
  // Released before the status is tested, so that both exits free the interfaces.
  Release(frame);
  Release(decoder);
  if (FAILED(hr)) return false;
  level.rowPitch = width * 4;
  out.format = FormatB8G8R8A8;
  out.width = width;
  out.height = height;
  out.levels.push_back(std::move(level));
  return true;
}

}  // namespace gpu::texturedumper

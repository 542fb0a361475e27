// The four texture stages of a draw: render targets sampled directly (or
// through a copy when the draw renders into the same target), other guest
// textures through the texture cache, uploaded again from guest memory when
// their contents change, and pack images in place of the textures they
// replace.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <algorithm>
#include <cstring>

#include "gpu/guest_hash.h"
#include "gpu/guest_memory.h"
#include "gpu/host_limits.h"
#include "gpu/perf_stats.h"
#include "gpu/texture_dumper.h"
#include "gpu/texture_level.h"
#include "gpu/vulkan/level_layout.h"
#include "gpu/write_stamps.h"
#include "host/log.h"

namespace gpu {

namespace {

constexpr size_t kTextureCacheLimit = 2048;
// MaintainTextures compares this with lastUse. At present 1200 a record last used in frame 599
// goes (599 + 600 < 1200) and one from frame 600 stays.
constexpr uint64_t kTextureIdleFrames = 600;

CountedLog failedTextureLog;

}  // namespace

// Fills one view per stage and returns true on every path: a stage that has nothing to sample is
// told by its null view, not by the result. The check and upload timers in SampleTexture run
// inside this one's scope, so their time is part of the bind time too.
bool D3D11Backend::BindTextures(const DrawState& state, StageTextures& out) {
  ScopedPerfTimer timer(&Perf().bind, PerfEnabled());
  out.stages = StageBinding();
  for (uint32_t i = 0; i < 4; ++i) {
    out.views[i] = nullptr;
    // One level is what a render target has. SampleTarget leaves this value alone, while
    // SampleTexture replaces it with the level count of the texture it returns.
    out.levels[i] = 1;
    texturedumper::TextureDesc desc;
    if (!DescribeStageTexture(state, i, out.stages, desc)) continue;
    const TextureFormat& format = FindTextureFormat(desc.format);
    Target* target = nullptr;
    // A depth format finds its target by address and size, a colour format by address alone. No
    // target found leaves the pointer null, and the stage goes through the texture cache.
    if (format.depth) {
      target = FindDepthTarget(desc.data, desc.width, desc.height);
    } else {
      auto found = targets_.find(TargetKey(desc.data, 0));
      if (found != targets_.end()) target = &found->second;
    }
    // A target is a plain 2D image, so a cube, volume or block-compressed texture at the same
    // address is read from guest memory through the cache instead.
    if (target && !desc.cube && desc.depth <= 1 && !format.compressed) {
      out.views[i] = SampleTarget(state, *target, i, out);
    } else {
      out.views[i] = SampleTexture(state, i, desc, out);
    }
  }
  return true;
}

// Returns the target's own view, its copy's view, or null when the stage can't sample it. The
// order matters: a pending depth region is written back and CPU-written pixels are uploaded before
// the copy is made, so that the copy contains both.
ID3D11ShaderResourceView* D3D11Backend::SampleTarget(const DrawState& state, Target& target, uint32_t stage,
                                                     StageTextures& out) {
  if (&target == boundDepth_) return nullptr;  // the draw's own depth buffer is not sampled
  if (&target == depthRegion_.owner) WriteBackDepthRegion();
  TextureStageInfo& facts = out.stages.facts[stage];
  out.stages.sampledTarget[stage] = 1;
  facts.flags |= 8;
  facts.kind = 1;
  texturedumper::TextureDesc desc;
  DescribeGuestTexture(state.textures[stage], desc);
  // Guest code may have written the target's memory since it was last taken in. The surface is put
  // together from the stage's own texture header, and its format word carries the texture's format
  // code from bit 8 up.
  if (!target.isDepth && TextureChanged(target)) {
    SurfaceRef surface;
    surface.header = state.textures[stage];
    surface.data = desc.data;
    surface.format = desc.format << 8;
    UploadCpuPixels(target, surface);
  }
  // Drawing at a smaller size from a target rendered above its guest size:
  // the pixel shader spreads its taps over the larger image.
  const float spread = float(target.hostWidth) / (float(target.width) * out.stages.texelScale[stage]);
  // Example: a target 640 wide in the guest and 1280 on the host, with a texel scale of 1, gives
  // 1280 / (640 * 1) = 2. It counts only when the bound colour target is smaller in the guest than
  // the sampled one; the 1.01 keeps rounding in the division from switching it on.
  if (boundColour_ && boundColour_ != &target && !target.isDepth && spread > 1.01f &&
      (boundColour_->width < target.width || boundColour_->height < target.height)) {
    out.stages.downsample[stage] = spread;
    facts.flags |= 4;
  }
  if (&target == boundColour_) {
    // The draw renders into what it samples: it samples a copy made now.
    if (!target.copyTexture) {
      // The copy takes the target's host size and one level, since CopyResource needs both
      // textures to have the same dimensions. It is kept with the target and used again by later
      // draws.
      D3D11_TEXTURE2D_DESC copy = {};
      copy.Width = target.hostWidth;
      copy.Height = target.hostHeight;
      copy.MipLevels = copy.ArraySize = 1;
      copy.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      copy.SampleDesc.Count = 1;
      copy.BindFlags = D3D11_BIND_SHADER_RESOURCE;
      if (!CheckResult(device_->CreateTexture2D(&copy, nullptr, target.copyTexture.Put()), "CreateTexture2D (copy)") ||
          !CheckResult(device_->CreateShaderResourceView(target.copyTexture.Get(), nullptr, target.copyView.Put()),
                       "CreateShaderResourceView (copy)")) {
        // Both are dropped together: with the texture left behind, the next draw would skip this
        // block and return an empty view.
        target.copyTexture.Reset();
        target.copyView.Reset();
        return nullptr;
      }
    }
    // Copied anew for each stage that samples the bound target, so the draw sees what earlier
    // draws left there.
    context_->CopyResource(target.copyTexture.Get(), target.texture.Get());
    return target.copyView.Get();
  }
  if (target.isDepth) facts.depthClass = uint8_t(DepthFormatClass(desc.format));
  return target.srv.Get();
}

// Finds or makes the cached texture, compares its signature at most once a frame while the palette
// stays, uploads it if that differs, then lets a pack image take its place. Null means that the
// host texture could not be made.
ID3D11ShaderResourceView* D3D11Backend::SampleTexture(const DrawState& state, uint32_t stage,
                                                      const texturedumper::TextureDesc& desc, StageTextures& out) {
  PaletteRecord palette;
  const bool paletted = FetchPalette(state, stage, desc, palette);
  // The palette's address fills the upper half, so the same texels used with two palettes have two
  // records and do not overwrite each other in turn. Data at 0x1000 with a palette at 0x2000 gives
  // 0x200000001000.
  const uint64_t key = uint64_t(desc.data) | (paletted ? uint64_t(palette.address) << 32 : 0);
  const uint64_t paletteHash = paletted ? palette.hash : 0;
  const uint32_t* entries = paletted ? palette.entries : nullptr;
  TextureRecord& record = textures_[key];
  const uint32_t size = TextureSize(desc);
  // The frame being drawn is numbered one past the presents already done.
  const uint64_t frame = presentCount_ + 1;
  const TextureFormat& format = FindTextureFormat(desc.format);
  bool upload = false;
  uint64_t signature = 0;
  if (!record.texture || !SameTextureShape(record.desc, desc)) {
    ++Perf().newTextures;
    if (!MakeTexture(record, desc)) {
      // Without this the empty record made by the lookup above would stay in the cache. The next
      // draw that uses the texture tries again.
      textures_.erase(key);
      return nullptr;
    }
    upload = true;
  }
  // Compared once a frame while the palette stays.
  if (upload || record.lastUse != frame || record.paletteHash != paletteHash) {
    record.lastUse = frame;
    record.paletteHash = paletteHash;
    {
      ScopedPerfTimer timer(&Perf().check, PerfEnabled());
      signature = TextureSignature(desc, paletteHash);
    }
    // A texture made just now is filled whatever its signature. An existing one is filled only
    // when the signature has moved.
    upload = upload || signature != record.signature;
  }
  if (upload) {
    ScopedPerfTimer timer(&Perf().upload, PerfEnabled());
    ++Perf().textureUploads;
    Perf().textureUploadBytes += size;
    // Each path into this block ran the check above, so signature is the value computed for this
    // draw and not the initial 0.
    record.signature = signature;
    std::vector<uint8_t> bytes;
    uint32_t pitch = 0;
    for (uint32_t face = 0; face < (desc.cube ? 6u : 1u); ++face) {
      for (uint32_t level = 0; level < record.levels; ++level) {
        CopyUploadTextureLevel(desc, level, face, entries, bytes, pitch);
        // A level that yields no bytes is skipped, and the remaining levels and faces are still
        // uploaded.
        if (!bytes.empty()) PrepareTextureLevel(record, face, level, bytes, pitch);
      }
    }
    // The pack is searched by content, and the content has just changed: this makes LookAtPack
    // below look once more.
    record.packGeneration = LookAgain;
  }
  LookAtPack(record, format, entries);
  const TextureRecord& shown = record.replacement ? *record.replacement : record;
  // The level count must come from the texture really shown, as a pack image can have more or
  // fewer levels than the guest's.
  out.levels[stage] = shown.levels;
  if (format.depth) out.stages.facts[stage].depthClass = uint8_t(DepthFormatClass(desc.format));
  // An open capture writes the plain 2D textures its draws sampled.
  if (capture_.file && !desc.cube && desc.depth < 2 && !format.depth)
    ListCaptureTexture(shown.view.Get(), desc.data, desc.width, desc.height);
  return shown.view.Get();
}

// Builds an empty host texture and its view for the description; the caller uploads the levels. On
// false the record may be half filled, and SampleTexture erases it.
bool D3D11Backend::MakeTexture(TextureRecord& record, const texturedumper::TextureDesc& desc) {
  // Starting from an empty record drops the old texture, view and pack link when the shape at this
  // address has changed.
  record = TextureRecord();
  record.desc = desc;
  const TextureFormat& format = FindTextureFormat(desc.format);
  record.format = DxgiFormatForKind(format.kind);
  const uint32_t depth = std::max(desc.depth, 1u);
  record.hostWidth = desc.width;
  record.hostHeight = desc.height;
  record.levels = HostTextureLevels(desc);
  // Direct3D 11 wants the top level of a block format in whole 4 x 4 blocks. A 10 x 6 texture
  // becomes (10 + 3) & ~3 = 12 by (6 + 3) & ~3 = 8.
  if (format.compressed && (desc.width % 4 || desc.height % 4)) {
    // Block textures whose sides are not multiples of 4 get one level at the next multiples.
    record.hostWidth = (desc.width + 3) & ~3u;
    record.hostHeight = (desc.height + 3) & ~3u;
    record.levels = 1;
  }
  const HostLimits limits = {D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION, D3D11_REQ_TEXTURE3D_U_V_OR_W_DIMENSION};
  if (!TextureFitsHost(desc, record.hostWidth, record.hostHeight, limits)) return false;
  D3D11_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = DXGI_FORMAT(record.format);
  if (depth < 2) {
    D3D11_TEXTURE2D_DESC d = {};
    d.Width = record.hostWidth;
    d.Height = record.hostHeight;
    d.MipLevels = record.levels;
    d.ArraySize = desc.cube ? 6 : 1;
    d.Format = DXGI_FORMAT(record.format);
    d.SampleDesc.Count = 1;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    // A cube view needs both the six array slices and this flag.
    d.MiscFlags = desc.cube ? D3D11_RESOURCE_MISC_TEXTURECUBE : 0;
    Com<ID3D11Texture2D> texture;
    const HRESULT hr = device_->CreateTexture2D(&d, nullptr, texture.Put());
    if (FAILED(hr)) {
      GPU_COUNTED_LOG(failedTextureLog, LogError, "d3d11: a %ux%u texture could not be made (0x%08lX)", d.Width,
                      d.Height, static_cast<unsigned long>(hr));
      return false;
    }
    view.ViewDimension = desc.cube ? D3D11_SRV_DIMENSION_TEXTURECUBE : D3D11_SRV_DIMENSION_TEXTURE2D;
    view.Texture2D.MipLevels = record.levels;  // the cube's MipLevels sits at the same place
    // The local pointer gives up its reference at the end of this block, so the record needs one
    // of its own. Without it the record would point at a destroyed texture.
    texture->AddRef();
    *record.texture.Put() = texture.Get();
  } else {
    D3D11_TEXTURE3D_DESC d = {};
    d.Width = record.hostWidth;
    d.Height = record.hostHeight;
    d.Depth = depth;
    d.MipLevels = record.levels;
    d.Format = DXGI_FORMAT(record.format);
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    Com<ID3D11Texture3D> texture;
    const HRESULT hr = device_->CreateTexture3D(&d, nullptr, texture.Put());
    if (FAILED(hr)) {
      GPU_COUNTED_LOG(failedTextureLog, LogError, "d3d11: a %ux%ux%u texture could not be made (0x%08lX)", d.Width,
                      d.Height, d.Depth, static_cast<unsigned long>(hr));
      return false;
    }
    view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE3D;
    view.Texture3D.MipLevels = record.levels;
    texture->AddRef();
    *record.texture.Put() = texture.Get();
  }
  return SUCCEEDED(device_->CreateShaderResourceView(record.texture.Get(), &view, record.view.Put()));
}

// Uploads one level of one face, straight from the source when its rows are long enough and
// numerous enough, otherwise through a repacked buffer. Used for guest textures and for pack
// images alike, so it relies on hostWidth, hostHeight, levels, format and desc.depth being set.
void D3D11Backend::PrepareTextureLevel(TextureRecord& record, uint32_t face, uint32_t level,
                                       const std::vector<uint8_t>& data, uint32_t rowPitch) {
  const vulkan::LevelLayout layout = vulkan::LayoutLevel(record.format, record.hostWidth, record.hostHeight,
                                                         std::max(record.desc.depth, 1u), level);
  // Rows held for each depth slice: 4096 bytes at a pitch of 256 with 4 slices give 4 rows, and so
  // a slice pitch of 1024 below. A pitch of zero counts as no rows, which also avoids the
  // division.
  const uint64_t available = rowPitch == 0 ? 0 : data.size() / rowPitch / layout.depth;
  // Direct3D numbers subresources level by level within each face: level 1 of face 2 with 5 levels
  // is 2 * 5 + 1 = 11.
  const uint32_t subresource = face * record.levels + level;
  if (rowPitch >= layout.rowBytes && available >= layout.rows) {
    // The rows as they come.
    context_->UpdateSubresource(record.texture.Get(), subresource, nullptr, data.data(), rowPitch,
                                UINT(rowPitch * available));
    return;
  }
  // The buffer starts out zeroed, so bytes the source has no data for do not reach the texture as
  // garbage.
  std::vector<uint8_t> packed(layout.totalBytes);
  vulkan::FillLevelRows(layout, data, rowPitch, packed.data());
  context_->UpdateSubresource(record.texture.Get(), subresource, nullptr, packed.data(), layout.rowBytes,
                              layout.rowBytes * layout.rows);
}

// Runs on every use of a cached texture. A nonzero packHash means that a search is still open; it
// is set back to 0 once the answer is known, whether or not an image was found.
void D3D11Backend::LookAtPack(TextureRecord& record, const TextureFormat& format, const uint32_t* palette) {
  if (LookAtTexture(record.desc, format, palette, false, record.packGeneration, record.packHash))
    record.replacement = nullptr;
  if (!record.packHash || record.desc.cube || record.desc.depth > 1) return;
  auto found = replacements_.find(record.packHash);
  if (found == replacements_.end()) {
    texturedumper::Image image;
    switch (texturedumper::Take(record.packHash, image)) {
      case texturedumper::LookupPending: return;  // the game's texture until the image is loaded
      case texturedumper::LookupReady: break;
      default: record.packHash = 0; return;
    }
    // The entry is made before the texture and stays without a view if a step below fails. Other
    // textures with the same hash then find it, keep the game's image and do not load or log
    // again.
    TextureRecord& made = replacements_[record.packHash];
    made.format = image.format;
    made.levels = uint32_t(image.levels.size());
    made.hostWidth = image.width;
    made.hostHeight = image.height;
    made.desc.width = image.width;
    made.desc.height = image.height;
    made.desc.depth = made.desc.levels = 1;
    D3D11_TEXTURE2D_DESC d = {};
    d.Width = image.width;
    d.Height = image.height;
    d.MipLevels = made.levels;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT(image.format);
    d.SampleDesc.Count = 1;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    Com<ID3D11Texture2D> texture;
    // Zero levels must be refused here, because Direct3D reads MipLevels 0 as a request for the
    // full chain.
    if (made.levels == 0 || FAILED(device_->CreateTexture2D(&d, nullptr, texture.Put()))) {
      Log(LogError, "texture pack: a %ux%u image could not be made", image.width, image.height);
    } else {
      texture->AddRef();
      *made.texture.Put() = texture.Get();
      for (uint32_t i = 0; i < made.levels; ++i)
        PrepareTextureLevel(made, 0, i, image.levels[i].bytes, image.levels[i].rowPitch);
      if (FAILED(device_->CreateShaderResourceView(made.texture.Get(), nullptr, made.view.Put()))) made.view.Reset();
    }
    found = replacements_.find(record.packHash);
  }
  if (found->second.view) record.replacement = &found->second;
  record.packHash = 0;
}

// Drops pack images when the pack's generation changes and, on every 60th present, thins out an
// overfull texture cache. Only idle records go, so the cache stays above its limit while all of
// them are in use.
void D3D11Backend::MaintainTextures() {
  maintainedFrame_ = presentCount_;
  if (packGeneration_ != texturedumper::Generation()) {
    // The front end indexed the pack again or took new settings in: every
    // texture looks its replacement up again, and the images are loaded anew.
    packGeneration_ = texturedumper::Generation();
    // The links point into replacements_, so they are cleared before the images they point at.
    for (auto& [key, record] : textures_) record.replacement = nullptr;
    replacements_.clear();
  }
  if (presentCount_ % 60 != 0 || textures_.size() <= kTextureCacheLimit) return;
  for (auto it = textures_.begin(); it != textures_.end();) {
    if (it->second.lastUse + kTextureIdleFrames < presentCount_) {
      it = textures_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace gpu

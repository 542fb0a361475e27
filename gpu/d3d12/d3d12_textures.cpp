// The four texture stages of a draw: render targets sampled directly (or
// through a copy when the draw renders into the same target), other guest
// textures through the texture cache, uploaded again when their guest bytes
// change, replaced by pack images and offered to the dumper; then the view
// and sampler tables the pixel shader reads them through.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <algorithm>
#include <cstring>

#include "gpu/d3d12/frame_rings.h"
#include "gpu/d3d12/sampler_table.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_memory.h"
#include "gpu/hash64.h"
#include "gpu/host_limits.h"
#include "gpu/perf_stats.h"
#include "gpu/texture_dumper.h"
#include "gpu/texture_level.h"
#include "gpu/write_stamps.h"
#include "host/log.h"
#include "host/settings.h"

namespace gpu {

namespace {

// Fills the four texture stages of a draw in two steps that share one TextureBindings:
// BindTextures picks a resource, view and level count per stage, then TextureTable turns them into
// sampler and view tables on the command list. A stage is served by SampleTarget when targets_
// holds a fitting record, otherwise by SampleTexture, which keeps one record per texture and
// palette address in textures_. LookAtPack may point such a record at a shared image in
// packImages_. EvictTextures and ForgetPackImages trim these two maps, and what they drop goes to
// the slot's deferred list, since recorded commands may still use it.
constexpr size_t TextureCacheLimit = 2048;
constexpr uint64_t TextureIdleFrames = 600;

// TextureTable copies the translated values byte for byte into a D3D12_SAMPLER_DESC. This checks
// the size alone, so the order of the fields has to be kept in step by hand.
static_assert(sizeof(d3d12::SamplerValues) == sizeof(D3D12_SAMPLER_DESC), "sampler values are a sampler description");

// Zeroes the whole description first, padding and unused union members included, because
// TextureTable hashes the raw bytes of these views and stray bytes would make equal views look
// different. Kind 3 gives a cube, 2 a volume and other values a 2D view.
void ResetView(D3D12_SHADER_RESOURCE_VIEW_DESC& view, uint32_t format, uint32_t kind, uint32_t levels) {
  std::memset(&view, 0, sizeof view);
  view.Format = DXGI_FORMAT(format);
  view.ViewDimension = kind == 3   ? D3D12_SRV_DIMENSION_TEXTURECUBE
                       : kind == 2 ? D3D12_SRV_DIMENSION_TEXTURE3D
                                   : D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MipLevels = levels;  // the same place in the cube and volume forms
}

}  // namespace

// Returns null when the device refuses the texture. The state passed in is not kept here, so the
// caller has to record it for later calls to Transition. With volume set, layers is the depth,
// otherwise the number of array layers.
ComRef<ID3D12Resource> D3D12Backend::CreateTexture(uint32_t width, uint32_t height, uint32_t layers, bool volume,
                                                   uint32_t format, uint32_t levels, uint32_t flags, uint32_t state) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = volume ? D3D12_RESOURCE_DIMENSION_TEXTURE3D : D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = UINT16(std::max(layers, 1u));
  desc.MipLevels = UINT16(levels);
  desc.Format = DXGI_FORMAT(format);
  desc.SampleDesc.Count = 1;
  desc.Flags = D3D12_RESOURCE_FLAGS(flags);
  D3D12_CLEAR_VALUE clear = {};
  clear.Format = DXGI_FORMAT(format);
  // D3D12 rejects an optimized clear value on a texture that is neither a render target nor a
  // depth buffer, so the zero colour is passed just for render targets.
  const bool target = flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  ComRef<ID3D12Resource> resource;
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATES(state),
                                              target ? &clear : nullptr, IID_PPV_ARGS(&resource))))
    return nullptr;
  return resource;
}

// Returns true when the targets are bound and ready for the draw, otherwise the result of
// BindTargets. A stage that gets no resource does not fail the draw: it keeps a null entry, for
// which TextureTable makes a null view.
bool D3D12Backend::BindTextures(const DrawState& state, TextureBindings& out) {
  ScopedPerfTimer timer(&Perf().bind, PerfEnabled());
  // Kept for the comparison after the loop, because work done for a stage, such as a copy or an
  // upload, can change which targets are bound.
  TargetRecord* const colour = boundColour_;
  TargetRecord* const depth = boundDepth_;
  out.stages = StageBinding();
  std::memset(out.resource, 0, sizeof out.resource);
  for (uint32_t s = 0; s < 4; ++s) {
    ResetView(out.srv[s], DXGI_FORMAT_B8G8R8A8_UNORM, 1, 1);
    out.levels[s] = 1;
    texturedumper::TextureDesc desc;
    if (!DescribeStageTexture(state, s, out.stages, desc)) continue;
    TextureStageInfo& info = out.stages.facts[s];
    const TextureFormat& row = FindTextureFormat(desc.format);
    auto found =
        targets_.find(TargetKey(desc.data, row.depth ? 1 : 0, desc.width, desc.height, guestWidth_, guestHeight_));
    // A cube, volume or block-compressed texture goes to the texture cache even if its address and
    // size match a target, since a target is viewed as a plain 2D image.
    if (found != targets_.end() && !desc.cube && desc.depth <= 1 && !row.compressed) {
      out.resource[s] = SampleTarget(state, found->second, s, desc, colour, depth, out);
      continue;
    }
    TextureRecord* record = SampleTexture(state, s, desc);
    if (!record) continue;
    // A pack image brings its own format, level count and resource, while the view's dimension
    // still comes from the guest texture.
    const TextureRecord& bound = record->replacement ? *record->replacement : *record;
    ResetView(out.srv[s], bound.format, info.kind, bound.levels);
    out.levels[s] = bound.levels;
    if (row.depth) info.depthClass = uint8_t(DepthFormatClass(desc.format));
    out.resource[s] = bound.resource.Get();
  }
  // With the same targets still bound, their states are all that needs restoring: one that an
  // earlier draw sampled may have been left as a shader resource. If the binding changed,
  // BindTargets sets it up again.
  if (colour == boundColour_ && depth == boundDepth_) {
    if (colour) Transition(colour->resource.Get(), colour->state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    if (depth) Transition(depth->resource.Get(), depth->state, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    return true;
  }
  return BindTargets(state);
}

// Returns the resource to sample, or null for the draw's own depth buffer. That case leaves before
// sampledTarget and the flag are set, so the stage is not marked as reading a target.
ID3D12Resource* D3D12Backend::SampleTarget(const DrawState& state, TargetRecord& record, uint32_t stage,
                                           const texturedumper::TextureDesc& desc, const TargetRecord* colour,
                                           const TargetRecord* depth, TextureBindings& out) {
  TextureStageInfo& info = out.stages.facts[stage];
  if (&record == depth) return nullptr;  // the draw's own depth buffer cannot be sampled
  out.stages.sampledTarget[stage] = 1;
  info.flags |= 8;
  if (!record.isDepth && TextureChanged(record)) {
    SurfaceRef surface;
    surface.header = state.textures[stage];
    UploadCpuPixels(record, surface);
  }
  info.kind = 1;
  TargetRecord* current = FindTarget(state.target, false);
  if (current && current != &record && !record.isDepth) {
    // Drawing at a smaller size from a target rendered above its guest size:
    // the pixel shader spreads its taps over the larger image.
    const float spread = float(record.hostWidth) / (float(record.width) * out.stages.texelScale[stage]);
    if (spread > 1.01f && (record.width > current->width || record.height > current->height)) {
      out.stages.downsample[stage] = spread;
      info.flags |= 4;
    }
  }
  // D3D12 cannot view a depth format directly as a shader resource, so a depth target is read
  // through DepthShaderFormat. One level is viewed in either case.
  ResetView(out.srv[stage], record.isDepth ? DepthShaderFormat : record.format, 1, 1);
  if (&record == colour) return CopyTarget(record);
  Transition(record.resource.Get(), record.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  if (record.isDepth) info.depthClass = uint8_t(DepthFormatClass(desc.format));
  return record.resource.Get();
}

// Finds or makes the cached record for a texture, uploads its levels if the guest content changed,
// and returns null if no host texture can be made. The failing paths erase the entry that the
// lookup by key has just created, so no record without a resource stays behind.
D3D12Backend::TextureRecord* D3D12Backend::SampleTexture(const DrawState& state, uint32_t stage,
                                                         const texturedumper::TextureDesc& desc) {
  PaletteRecord palette;
  const bool paletted = FetchPalette(state, stage, desc, palette);
  const uint64_t paletteHash = paletted ? palette.hash : 0;
  // The palette address fills the upper 32 bits, so the same texels used with two palettes get two
  // records instead of replacing each other. Palette 0x01000000 with data at 0x00200000 gives
  // 0x0100000000200000.
  const uint64_t key = (paletted ? uint64_t(palette.address) << 32 : 0) | desc.data;
  TextureRecord& record = textures_[key];
  const uint32_t size = TextureSize(desc);
  const uint64_t frame = frameCounter_ + 1;
  const TextureFormat& row = FindTextureFormat(desc.format);
  const uint32_t* entries = paletted ? palette.entries : nullptr;

  const bool sameShape = record.resource && SameTextureShape(record.desc, desc);
  if (sameShape) {
    // Content already checked under this stamp with the same palette is not hashed again, which
    // keeps repeated draws cheap. The pack is still asked, so an image that was pending can arrive
    // between two draws.
    if (record.frameStamp == frame && record.paletteHash == paletteHash) {
      LookAtPack(record, row, entries);
      return &record;
    }
  } else {
    ++Perf().newTextures;
    // The address now holds a texture of another shape. Its old resource may be named by commands
    // not yet finished, so a reference is kept in the slot before the record is reset.
    if (record.resource) Slot().deferred.push_back(record.resource);
    record = TextureRecord();
    record.desc = desc;
    record.format = DxgiFormatForKind(row.kind);
    record.width = std::max(desc.width, 1u);
    record.height = std::max(desc.height, 1u);
    record.levels = HostTextureLevels(desc);
    // D3D12 wants the top level of a block-compressed texture to have sides that are multiples of
    // 4. A 6x10 texture becomes 8x12: (6 + 3) & ~3 = 8 and (10 + 3) & ~3 = 12.
    if (row.compressed && (desc.width % 4 || desc.height % 4)) {
      // Block textures whose sides are not multiples of 4 get one level at the next multiples.
      record.width = (desc.width + 3) & ~3u;
      record.height = (desc.height + 3) & ~3u;
      record.levels = 1;
    }
    if (!TextureFitsHost(desc, record.width, record.height, HostLimits())) {
      textures_.erase(key);
      return nullptr;
    }
    record.resource = CreateTexture(record.width, record.height, desc.cube ? 6 : std::max(desc.depth, 1u),
                                    !desc.cube && desc.depth >= 2, record.format, record.levels, 0,
                                    D3D12_RESOURCE_STATE_COPY_DEST);
    if (!record.resource) {
      textures_.erase(key);
      return nullptr;
    }
    record.state = D3D12_RESOURCE_STATE_COPY_DEST;
  }
  record.frameStamp = frame;
  record.paletteHash = paletteHash;

  uint64_t content;
  {
    ScopedPerfTimer timer(&Perf().check, PerfEnabled());
    // The palette hash is part of the signature, so a changed palette leads to a new upload even
    // when the texels stay the same.
    content = TextureSignature(desc, paletteHash);
  }
  // A new shape is uploaded whatever the hash says, because its resource has no content yet.
  if (!sameShape || content != record.contentHash) {
    ScopedPerfTimer timer(&Perf().upload, PerfEnabled());
    const int64_t uploadStart = NowNs();
    ++Perf().textureUploads;
    Perf().textureUploadBytes += size;
    // The frame's figures for the hitch line.
    ++stats_.textureUploads;
    if (!sameShape) ++stats_.newTextures;
    record.contentHash = content;
    Transition(record.resource.Get(), record.state, D3D12_RESOURCE_STATE_COPY_DEST);
    const uint32_t faces = desc.cube ? 6 : 1;
    const bool uploaded =
        UploadLevels(record.resource.Get(), faces * record.levels,
                     [&](uint32_t subresource, std::vector<uint8_t>& bytes, uint32_t& pitch) {
                       // D3D12 numbers the levels of one face before those of the next. In a cube
                       // with 3 levels, subresource 7 is level 7 % 3 = 1 of face 7 / 3 = 2.
                       CopyUploadTextureLevel(desc, subresource % record.levels, subresource / record.levels, entries,
                                              bytes, pitch);
                       return !bytes.empty();
                     });
    // A level that found no upload space is uploaded again at the next use.
    if (!uploaded) record.contentHash = ~content;
    Transition(record.resource.Get(), record.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    // A pack image found for the old bytes may not belong to the new ones, so the LookAtPack call
    // below has to decide afresh.
    record.packGeneration = LookAgain;
    stats_.uploadMs += ElapsedMs(uploadStart);
  }
  LookAtPack(record, row, entries);
  return &record;
}

// Records one copy per subresource, with level supplying the bytes and their row pitch. The
// resource must already be in the copy destination state, and the caller moves it on afterwards. A
// subresource that level declines, or gives a zero pitch, is skipped without counting as a
// failure; false means that upload space ran out for at least one.
bool D3D12Backend::UploadLevels(ID3D12Resource* resource, uint32_t subresourceCount,
                                const std::function<bool(uint32_t, std::vector<uint8_t>&, uint32_t&)>& level) {
  const D3D12_RESOURCE_DESC desc = resource->GetDesc();
  std::vector<uint8_t> bytes;
  bool uploaded = true;
  for (uint32_t sub = 0; sub < subresourceCount; ++sub) {
    uint32_t sourceRow = 0;
    if (!level(sub, bytes, sourceRow) || sourceRow == 0) continue;
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
    UINT rows = 0;
    UINT64 rowSize = 0, total = 0;
    // Asks for the layout at offset 0; the real place in the upload buffer is filled in before the
    // copy. The row count is in block rows for compressed formats, and RowPitch can exceed rowSize
    // because D3D12 aligns it to 256 bytes. The 512 passed to AllocUpload is the placement
    // alignment D3D12 demands.
    device_->GetCopyableFootprints(&desc, sub, 1, 0, &footprint, &rows, &rowSize, &total);
    UploadAllocation space;
    AllocUpload(space, total, 512);
    if (!space.cpu) {
      uploaded = false;
      continue;
    }
    const uint32_t slices = std::max(footprint.Footprint.Depth, 1u);
    // Rows per slice in the source: 4096 bytes at a pitch of 256 over 4 slices make 4 rows. The
    // pitch was checked for zero above.
    const size_t sourceRows = bytes.size() / sourceRow / slices;
    // The smaller of the two row lengths keeps the copy within both buffers. A 12-byte source row
    // going into a 16-byte row copies 12 bytes and zeroes 4.
    const size_t copy = std::min<size_t>(rowSize, sourceRow);
    for (uint32_t z = 0; z < slices; ++z) {
      for (uint32_t y = 0; y < rows; ++y) {
        uint8_t* to = space.cpu + (size_t(z) * rows + y) * footprint.Footprint.RowPitch;
        if (y < sourceRows) {
          std::memcpy(to, bytes.data() + z * sourceRows * sourceRow + size_t(y) * sourceRow, copy);
          if (copy < rowSize) std::memset(to + copy, 0, size_t(rowSize - copy));
        } else {
          // The host texture can have more rows than the source, so the rest is cleared instead of
          // showing what the upload space held before.
          std::memset(to, 0, size_t(rowSize));
        }
      }
    }
    footprint.Offset = space.offset;
    D3D12_TEXTURE_COPY_LOCATION from = {}, to = {};
    from.pResource = space.buffer;
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    from.PlacedFootprint = footprint;
    to.pResource = resource;
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    to.SubresourceIndex = sub;
    list_->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  }
  return uploaded;
}

// Settles which pack image, if there is one, stands in for the record. A nonzero packHash is an
// open question that is asked again at later uses; it becomes 0 once answered, whether an image
// was found or not.
void D3D12Backend::LookAtPack(TextureRecord& record, const TextureFormat& row, const uint32_t* palette) {
  if (LookAtTexture(record.desc, row, palette, false, record.packGeneration, record.packHash))
    record.replacement = nullptr;
  if (!record.packHash) return;
  auto found = packImages_.find(record.packHash);
  if (found == packImages_.end()) {
    texturedumper::Image image;
    const texturedumper::Lookup answer = texturedumper::Take(record.packHash, image);
    if (answer == texturedumper::LookupPending) return;  // asked again at the next use
    if (answer != texturedumper::LookupReady) {
      record.packHash = 0;
      return;
    }
    // The entry stays in the map even if no texture can be made. Other records with this hash then
    // find it without a resource and keep their guest texture, with no second attempt or log line.
    TextureRecord& made = packImages_[record.packHash];
    made.format = image.format;
    made.levels = uint32_t(image.levels.size());
    made.width = image.width;
    made.height = image.height;
    // D3D12 takes a level count of 0 as a request for a full mip chain, so an image without levels
    // makes no texture and ends in the log line below.
    if (made.levels) {
      made.resource = CreateTexture(image.width, image.height, 1, false, image.format, made.levels, 0,
                                    D3D12_RESOURCE_STATE_COPY_DEST);
    }
    if (!made.resource) {
      Log(LogError, "texture pack: a %ux%u image could not be made", image.width, image.height);
    } else {
      UploadLevels(made.resource.Get(), made.levels, [&](uint32_t level, std::vector<uint8_t>& bytes, uint32_t& pitch) {
        bytes = image.levels[level].bytes;
        pitch = image.levels[level].rowPitch;
        return true;
      });
      Transition(made.resource.Get(), made.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    }
    found = packImages_.find(record.packHash);
  }
  if (found->second.resource) record.replacement = &found->second;
  record.packHash = 0;
}

// Works on frames divisible by 60 and above the size limit, and drops idle records alone, so the
// cache may stay over the limit while its textures are in use. A record stamped 1001 is idle once
// frameCounter_ passes 1601, so the sweep at 1620 can take it.
void D3D12Backend::EvictTextures() {
  if (frameCounter_ % 60 != 0 || textures_.size() <= TextureCacheLimit) return;
  for (auto it = textures_.begin(); it != textures_.end();) {
    if (it->second.frameStamp + TextureIdleFrames < frameCounter_) {
      if (it->second.resource) Slot().deferred.push_back(it->second.resource);
      it = textures_.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops the pack images when the pack's generation changes. The replacement pointers lead into
// packImages_, so they are cleared before the map is emptied; otherwise the next draw would follow
// a dangling pointer.
void D3D12Backend::ForgetPackImages() {
  if (packGeneration_ == texturedumper::Generation()) return;
  packGeneration_ = texturedumper::Generation();
  for (auto& [key, record] : textures_) record.replacement = nullptr;
  for (auto& [hash, image] : packImages_)
    if (image.resource) Slot().deferred.push_back(image.resource);
  packImages_.clear();
}

// Expects bindings as BindTextures left them. Both kinds of table are found by a hash of their
// contents, so draws with equal samplers or views share one table and write no new descriptors.
void D3D12Backend::TextureTable(const DrawState& state, const VertexInput& input, TextureBindings& bindings) {
  // A stage without a resource reads zero through a null view of its dimension.
  for (uint32_t s = 0; s < 4; ++s)
    if (!bindings.resource[s]) ResetView(bindings.srv[s], DXGI_FORMAT_B8G8R8A8_UNORM, bindings.stages.facts[s].kind, 1);
  // Samplers first: restarting the sampler heap submits, which would lose a
  // view table made before it.
  d3d12::SamplerDraw draw;
  const bool program = (state.vertexShaderHandle & 1) && state.vertexShader &&
                       !state.vertexShader->programWords.empty();
  draw.fixedTransform = !input.pretransformed && !program;
  draw.coordinatesWithinUnit = AnyStageWraps(state) && TexCoordsWithinUnit(input);
  draw.anisotropySetting = GetSettings().anisotropic_filtering;
  draw.compareFunction = CompareFuncFromNv(state.renderStates[156]);
  d3d12::SamplerValues samplers[4];
  for (uint32_t s = 0; s < 4; ++s) {
    draw.levels = bindings.levels[s];
    draw.depthClass = bindings.stages.facts[s].depthClass;
    samplers[s] = d3d12::TranslateSampler(state.stageStates[s], draw);
  }
  const uint64_t samplerKey = Hash64(samplers, sizeof samplers, HashSeed);
  uint32_t samplerTable = 0;
  auto known = samplerTables_.find(samplerKey);
  if (known != samplerTables_.end()) {
    samplerTable = known->second;
  } else {
    if (!d3d12::SamplerTableFits(samplerPosition_)) {
      // Tables of this frame and of frames in flight may still be read.
      Submit(true);
      samplerTables_.clear();
      samplerPosition_ = 0;
    }
    samplerTable = samplerPosition_;
    samplerPosition_ += d3d12::SamplersPerTable;
    for (uint32_t s = 0; s < 4; ++s) {
      D3D12_SAMPLER_DESC desc;
      std::memcpy(&desc, &samplers[s], sizeof desc);
      D3D12_CPU_DESCRIPTOR_HANDLE at = samplerHeap_->GetCPUDescriptorHandleForHeapStart();
      // Descriptor handles are byte addresses, and the step between them depends on the device.
      // Table 8, stage 2 and an increment of 32 give an offset of (8 + 2) * 32 = 320 bytes.
      at.ptr += size_t(samplerTable + s) * samplerIncrement_;
      device_->CreateSampler(&desc, at);
    }
    samplerTables_[samplerKey] = samplerTable;
  }

  // View tables are reused within one frame alone, unlike sampler tables, which stay known until
  // their heap is restarted.
  if (viewTableFrame_ != frameCounter_) {
    tableCache_.clear();
    viewTableFrame_ = frameCounter_;
  }
  // The hash of the resource pointers seeds the hash of the views, so a table matches only if both
  // agree.
  const uint64_t viewKey = Hash64(bindings.srv, sizeof bindings.srv,
                                  Hash64(bindings.resource, sizeof bindings.resource, HashSeed));
  uint32_t viewTable = 0;
  auto cached = tableCache_.find(viewKey);
  if (cached != tableCache_.end()) {
    viewTable = cached->second;
  } else {
    viewTable = AllocDescriptors(4);  // may submit, which empties the cache
    for (uint32_t s = 0; s < 4; ++s)
      device_->CreateShaderResourceView(bindings.resource[s], &bindings.srv[s], ViewHandle(viewTable + s));
    // Stored after the allocation, because an entry added earlier would be lost if the allocation
    // emptied the cache.
    tableCache_[viewKey] = viewTable;
  }
  // bound_ mirrors what the command list has set, so an unchanged table is not set again. Code
  // that disturbs the root bindings must reset it, as RunXess does through ResetBindings.
  if (viewTable != bound_.viewTable) {
    D3D12_GPU_DESCRIPTOR_HANDLE views = viewHeap_->GetGPUDescriptorHandleForHeapStart();
    views.ptr += uint64_t(viewTable) * viewIncrement_;
    list_->SetGraphicsRootDescriptorTable(2, views);
    bound_.viewTable = viewTable;
  }
  if (samplerTable != bound_.samplerTable) {
    D3D12_GPU_DESCRIPTOR_HANDLE handle = samplerHeap_->GetGPUDescriptorHandleForHeapStart();
    handle.ptr += uint64_t(samplerTable) * samplerIncrement_;
    list_->SetGraphicsRootDescriptorTable(3, handle);
    bound_.samplerTable = samplerTable;
  }
}

}  // namespace gpu

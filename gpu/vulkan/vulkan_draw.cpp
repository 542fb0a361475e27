// One guest draw: the vertex input, the targets and texture stages, the
// shaders and pipeline, the constant blocks, the pushed descriptors, the
// dynamic state and the draw call, recorded into the frame slot's draw
// command buffer (uploads go to its upload command buffer).
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/frame_capture.h"
#include "gpu/hash64.h"
#include "gpu/perf_stats.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/vertex_finishing.h"
#include "gpu/vulkan/pass_shaders.h"
#include "kernel/memory.h"
#include "gpu/graphics_settings.h"

namespace gpu {

namespace {

// Past this much of the 64 MiB upload buffer a frame is submitted and waited
// for before the next draw, so that uploads never spill into extra buffers.
constexpr uint64_t kUploadFlushBytes = 0x3800000;

}  // namespace

// Entry point for a guest draw. It answers visibility tests when the device is lost, redirects
// point-sprite draws, tries the depth copy, and leaves the rest to DrawOnce. A draw that any of
// these steps drops is simply not recorded; the caller gets no result.
void VulkanBackend::Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                         const uint16_t* indices) {
  if (!initialised_) return;
  if (lost_.load()) {
    // No query will run, yet the game's visibility test must be answered.
    if (const uint32_t pixels = LostDrawVisiblePixels(state)) visibility_.Missed(pixels);
    return;
  }
  TakeFinishedWork();
  // The recursive call draws a changed copy of the state, so that copy must no longer pass
  // UsesPointSpriteStage, or the recursion would not end.
  if (UsesPointSpriteStage(state, primitive)) {
    // Stage 3 of a point-sprite program is sampled as stage 0.
    const auto sprite = std::make_unique<DrawState>(SpriteStageZero(state));
    Draw(*sprite, primitive, start, count, indices);
    return;
  }
  // Counted and timed only after the sprite redirect, so a redirected draw enters the statistics
  // once, in the inner call.
  ++Perf().draws;
  ScopedPerfTimer timer(&Perf().draw, PerfEnabled());
  if (capture_.file) DumpBoundTargets(state.target.header, state.target.data);
  if (CopyDepthInsteadOfDraw(state)) return;
  DrawOnce(state, primitive, start, count, indices);
}

// Recognises a draw that samples an address cached as a depth target while its colour target's
// address also has a depth target, and copies depth to depth with a pass instead. False means
// nothing was drawn here and Draw goes on with DrawOnce.
bool VulkanBackend::CopyDepthInsteadOfDraw(const DrawState& state) {
  if (!state.target.header || !state.textures[0]) return false;
  texturedumper::TextureDesc desc;
  // Only a plain two-dimensional texture in a non-depth format qualifies: the guest is reading
  // depth memory as if it were colour.
  if (!DescribeGuestTexture(state.textures[0], desc) || desc.cube || desc.depth > 1 ||
      FindTextureFormat(desc.format).depth) {
    return false;
  }
  const SurfaceSize colourSize = GuestSurfaceSize(state.target);
  // Both lookups ask for the depth entry, although the guest names a colour surface and a colour
  // texture. The size is part of the key, so a depth target of another size at the address need
  // not match. Identical entries are refused below, as one image would be both read and written.
  auto destination = targets_.find(
      TargetCacheKey(kernel::PhysicalToVirtual(state.target.data), true, colourSize.width, colourSize.height));
  auto source = targets_.find(TargetCacheKey(desc.data, true, desc.width, desc.height));
  if (destination == targets_.end() || source == targets_.end() || destination == source) return false;
  PassDescription pass;
  pass.hlsl = vulkan::DepthCopyPassHlsl;
  pass.vsEntry = "vs";
  pass.psEntry = "psmain";
  // No colour attachment: the pass writes depth alone, matching the BeginRendering call below that
  // gets only a depth image.
  pass.colorFormat = 0;
  const VkPipeline pipeline = PassPipeline(pass);
  if (!pipeline) return false;
  Target& from = source->second;
  Target& to = destination->second;
  if (capture_.file) {
    std::fprintf(capture_.file, "%04u depth copy %08X to %08X\n", capture_.events++, from.address, to.address);
  }
  // The source must be in the layout that PushDescriptors names for sampled images before the pass
  // reads it.
  Transition(from.image, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  BeginRendering(nullptr, &to.image);
  SetPassViewport(to.hostWidth, to.hostHeight);
  const float constants[4] = {};
  const VkImageView views[4] = {from.image.view, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
  DrawPass(pipeline, constants, sizeof constants, views);
  // Marks the image as holding GPU output, so that CopyRects, for one, reads the image and not
  // guest memory.
  to.drawn = 1;
  return true;
}

// Runs one draw from vertex assembly to the recorded call. The order matters: targets are bound
// before the code that reads boundColour_ and boundDepth_, and both shaders and the pipeline must
// exist before constants are uploaded, so a draw dropped for want of them takes no constant space.
bool VulkanBackend::DrawOnce(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                             const uint16_t* indices) {
  VertexInput& input = vertexInput_;
  if (!AssembleDrawVertices(state, primitive, start, count, indices, input)) return false;
  // The limit is 56 MiB, which leaves 8 MiB of the 64 for this draw's own uploads. Submitting
  // here, before targets, constants and pipeline are set, keeps the draw's commands in one command
  // buffer.
  if (Slot().used > kUploadFlushBytes) Submit(true, nullptr);
  if (!BindTargets(state)) return false;

  // Points need the sprite geometry shader, made on this thread. A draw the
  // game counts pixels of is made now: skipped, it would read as hidden.
  const bool background = AsyncShaders && input.topology != 0 && ReadRegister(state, 0x17CC) == 0;
  VertexShaderKey vsKey;
  BuildVertexShaderKey(vsKey, state, input, count);
  if (vsKey.isProgram) VertexProgramHash(state);
  uint64_t vsShader = 0;
  const Spirv* vs = ShaderFor(
      VertexShaderKeyHash(state, input, vsKey),
      [&] {
        std::string text = ApplyReversedClip(GenerateVertexShader(state, input, vsKey));
        return vsKey.screenSpace ? AddScreenEdgeOutputs(std::move(text)) : text;
      },
      "vs_6_0", background, vsShader);

  StageTextures stages;
  if (!BindTextures(state, stages)) return false;
  PixelShaderKey psKey;
  BuildPixelShaderKey(psKey, state, stages.stages.facts);
  // Set before the key is hashed, so that the screen-space variant gets a shader of its own.
  psKey.screenSpacePass = vsKey.screenSpace;
  uint64_t psShader = 0;
  const Spirv* ps = ShaderFor(Hash64(&psKey, sizeof psKey, HashSeed) ^ 0x9e3779b97f4a7c15ull,
                              [&] { return GeneratePixelShader(psKey); }, "ps_6_0", background, psShader);
  // Tested only after both requests, so a draw that lacks its vertex shader has still asked for
  // its pixel shader.
  if (!vs || !ps) return false;

  StateDesc key;
  BuildPipelineKey(state, input, vsShader, psShader, key);
  key.spriteChoice = vsKey.pointSprite;
  const VkPipeline pipeline = EnsurePipeline(key, vs, ps, background);
  if (!pipeline) return false;

  // A successful BindTargets must leave at least one target bound, since depth is dereferenced
  // here without a check when there is no colour.
  const Target& sized = boundColour_ ? *boundColour_ : *boundDepth_;
  const SurfaceSize guest = {sized.width, sized.height};
  DrawConstants dc;
  // UploadConstants compares this block byte by byte with the last one, so padding and unset
  // fields need a fixed value for equal draws to match.
  std::memset(&dc, 0, sizeof dc);
  DrawBindings bindings;
  if (!UploadConstants(state, vsKey, key, stages, guest, dc, bindings)) return false;
  CaptureDrawRecord(capture_, state, input, {primitive, count, boundDepth_ ? state.depthSurface.data : 0u}, key, dc,
                    vsKey, vsShader, psShader, psKey, [&] { LogTextures(state, stages); });
  EnsureSampler(state, input, stages, bindings);

  BeginRendering(boundColour_ ? &boundColour_->image : nullptr, boundDepth_ ? &boundDepth_->image : nullptr);
  BindDrawPipeline(pipeline, bindings, state);
  SetViewport(state, guest.width);
  // Vulkan wants a query begun inside a rendering to end inside the same one, so the pair closely
  // encloses the draw. The register is the one that ruled out background shader making above.
  const int32_t query = BeginOcclusionQuery(ReadRegister(state, 0x17CC));
  IssueDraw(input);
  EndOcclusionQuery(query);
  lastPipeline_ = pipeline;
  lastBindings_ = bindings;
  return true;
}

// Fills the draw's constant block and makes sure it and the guest's vertex constants lie in upload
// memory, returning their places in out. False means there was no space and the draw must be
// dropped.
bool VulkanBackend::UploadConstants(const DrawState& state, const VertexShaderKey& vsKey, const StateDesc& key,
                                    const StageTextures& stages, SurfaceSize guest, DrawConstants& dc,
                                    DrawBindings& out) {
  const Target* sized = boundColour_ ? boundColour_ : boundDepth_;
  // Host pixels per guest pixel, taken from the width: a 1280 wide target held at 2560 gives 2.0.
  // A zero width falls back to 1.0 and avoids the division.
  const float scale = sized && sized->width ? float(sized->hostWidth) / float(sized->width) : 1.0f;
  FillDrawConstants(state, vsKey, key, stages.stages, {guest.width, guest.height}, scale, dc);
  // A block equal to the one uploaded last for this command buffer is bound
  // from where it is: draws in a row mostly share both.
  const bool current = RecordedIsCurrent();
  auto upload = [&](const void* bytes, size_t size, std::vector<uint8_t>& last, VkDescriptorBufferInfo& where) {
    // On a match, where is left alone and still names the earlier upload. An empty last never
    // matches, as both blocks have a size above zero.
    if (current && last.size() == size && std::memcmp(last.data(), bytes, size) == 0) return true;
    const UploadSpace space = AllocUpload(size, uniformAlignment_);
    if (!space.host) return false;
    std::memcpy(space.host, bytes, size);
    last.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
    where = {space.buffer, space.offset, size};
    return true;
  };
  if (!upload(state.constants, VertexConstantsSize, recorded_.vc, recorded_.vcSpace) ||
      !upload(&dc, sizeof dc, recorded_.dc, recorded_.dcSpace)) {
    // Forgetting both blocks makes the next draw upload them again instead of relying on a
    // half-updated record.
    recorded_.vc.clear();
    recorded_.dc.clear();
    return false;
  }
  out.vc = recorded_.vcSpace;
  out.dc = recorded_.dcSpace;
  return true;
}

// Tells whether recorded_ still describes the command buffer being filled, and starts a fresh
// record if not. The submission number is compared too, because a command buffer handle can come
// round again with none of the old state in it.
bool VulkanBackend::RecordedIsCurrent() {
  if (recorded_.commands == Slot().draw && recorded_.submission == timelineCounter_) return true;
  recorded_ = {Slot().draw, timelineCounter_};
  return false;
}

// Records only the state that differs from what this command buffer already has. It relies on
// recorded_ being reset whenever something else binds a pipeline or descriptors.
void VulkanBackend::BindDrawPipeline(VkPipeline pipeline, const DrawBindings& bindings, const DrawState& state) {
  const bool current = RecordedIsCurrent();
  VkCommandBuffer commands = Slot().draw;
  if (!current || recorded_.pipeline != pipeline) {
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    recorded_.pipeline = pipeline;
  }
  // A bytewise comparison: a false difference would only cost one more push.
  if (!recorded_.pushed || std::memcmp(&recorded_.bindings, &bindings, sizeof bindings) != 0) {
    PushDescriptors(bindings);
    recorded_.bindings = bindings;
    recorded_.pushed = true;
  }
  // Every draw pipeline has both dynamic; a pass's pipeline ends that.
  const uint32_t blend = ReadRegister(state, 0x34C), reference = ReadRegister(state, 0x368) & 0xFF;
  // The flag is needed beside the values: a blend colour and reference of zero could equal a fresh
  // record although neither was ever set in this command buffer.
  if (!recorded_.dynamicSet || recorded_.blendColour != blend || recorded_.stencilReference != reference) {
    const Float4 factor = ColorToFloat4(blend);
    vkCmdSetBlendConstants(commands, factor.data());
    vkCmdSetStencilReference(commands, VK_STENCIL_FACE_FRONT_AND_BACK, reference);
    recorded_.blendColour = blend;
    recorded_.stencilReference = reference;
    recorded_.dynamicSet = true;
  }
}

// Pushes bindings outside BindDrawPipeline and forgets the pipeline, descriptors and dynamic
// state, so the next draw sets them all again. The uploaded constant blocks stay on record, since
// their memory is unaffected.
void VulkanBackend::PushDrawBindings(const DrawBindings& b) {
  recorded_.pipeline = VK_NULL_HANDLE;
  recorded_.pushed = recorded_.dynamicSet = false;
  PushDescriptors(b);
}

// Writes the two uniform blocks, four images and four samplers straight into the command buffer.
// The local arrays need to live only until the call returns.
void VulkanBackend::PushDescriptors(const DrawBindings& b) {
  VkDescriptorImageInfo images[4] = {};
  VkDescriptorImageInfo samplers[4] = {};
  for (int i = 0; i < 4; ++i) {
    // An empty stage gets a default image and the point sampler, so that all four slots hold a
    // valid descriptor.
    images[i].imageView = b.views[i] ? b.views[i] : defaults_[1].view;
    images[i].imageLayout = VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL;
    samplers[i].sampler = b.samplers[i] ? b.samplers[i] : pointSampler_;
  }
  VkWriteDescriptorSet writes[4] = {};
  for (VkWriteDescriptorSet& w : writes) w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  writes[0].dstBinding = 0;
  writes[0].descriptorCount = 1;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  writes[0].pBufferInfo = &b.vc;
  writes[1] = writes[0];
  writes[1].dstBinding = 1;
  writes[1].pBufferInfo = &b.dc;
  writes[2].dstBinding = 4;
  writes[2].descriptorCount = 4;
  writes[2].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  writes[2].pImageInfo = images;
  writes[3].dstBinding = 8;
  writes[3].descriptorCount = 4;
  writes[3].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  writes[3].pImageInfo = samplers;
  vkCmdPushDescriptorSetKHR(Slot().draw, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 4, writes);
}

// Covers the whole host target. Starting at the bottom with a negative height turns y upwards: on
// a 720 high target, clip y of 1 lands on row 0 and -1 on 720.
void VulkanBackend::SetViewport(const DrawState& state, uint32_t guestWidth) {
  const Target& target = boundColour_ ? *boundColour_ : *boundDepth_;
  const float width = float(target.hostWidth), height = float(target.hostHeight);
  const VkViewport viewport = {0, height, width, -height, 0, 1};
  const ScissorRect r = ComputeScissorRect(state, guestWidth, width, height);
  // Vulkan forbids negative offsets, and extents are unsigned: left 200 and right 100 would give
  // -100 and wrap to a huge width, so it becomes 0.
  const VkRect2D scissor = {{std::max(r.left, 0), std::max(r.top, 0)},
                            {uint32_t(std::max(r.right - r.left, 0)), uint32_t(std::max(r.bottom - r.top, 0))}};
  vkCmdSetViewport(Slot().draw, 0, 1, &viewport);
  vkCmdSetScissor(Slot().draw, 0, 1, &scissor);
}

// Copies the vertex streams and indices into upload memory and records the draw. bufferCount must
// not exceed 16, the size of the local arrays. If upload space runs out, it returns before the
// draw call.
void VulkanBackend::IssueDraw(const VertexInput& input) {
  VkBuffer buffers[16] = {};
  VkDeviceSize offsets[16] = {}, strides[16] = {};
  for (uint32_t i = 0; i < input.bufferCount; ++i) {
    const VertexInput::Buffer& stream = input.buffers[i];
    // At least 4 bytes are requested, so an empty stream still has a place to bind.
    const UploadSpace space = AllocUpload(std::max<uint32_t>(stream.size, 4), 16);
    if (!space.host) return;
    std::memcpy(space.host, stream.data, stream.size);
    buffers[i] = space.buffer;
    offsets[i] = space.offset;
    strides[i] = stream.stride;
  }
  VkCommandBuffer commands = Slot().draw;
  // Strides are given here with the buffers; the null sizes let each binding run to the end of its
  // buffer.
  if (input.bufferCount) vkCmdBindVertexBuffers2(commands, 0, input.bufferCount, buffers, offsets, nullptr, strides);
  const VkPrimitiveTopology topology = input.topology == 0   ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                                       : input.topology == 1 ? (input.strip ? VK_PRIMITIVE_TOPOLOGY_LINE_STRIP
                                                                            : VK_PRIMITIVE_TOPOLOGY_LINE_LIST)
                                       : input.strip         ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                                             : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  vkCmdSetPrimitiveTopology(commands, topology);
  if (input.indexCount == 0) {
    vkCmdDraw(commands, input.drawCount, 1, 0, 0);
    return;
  }
  // Widened before multiplying, as 0x40000000 indices of 4 bytes would wrap to 0 in 32 bits. In
  // the usual range, 3000 16-bit indices take 6000 bytes.
  const uint64_t bytes = uint64_t(input.indexCount) * (input.indices16 ? 2 : 4);
  const UploadSpace space = AllocUpload(bytes, 4);
  if (!space.host) return;
  std::memcpy(space.host, input.indexData, bytes);
  vkCmdBindIndexBuffer(commands, space.buffer, space.offset,
                       input.indices16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  // The first index is 0 because the indices were uploaded to their own offset; baseVertex is
  // added to each index after it is read.
  vkCmdDrawIndexed(commands, input.indexCount, 1, 0, input.baseVertex, 0);
}

}  // namespace gpu

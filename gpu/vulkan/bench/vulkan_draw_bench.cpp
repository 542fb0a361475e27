// Draws on the Vulkan renderer under Wine (lavapipe):
// - frames per second of the sample-sized scene (a clear and 24 quads, the
//   even ones textured) beside a bare Vulkan program drawing the same picture
//   on the same window (BareScene below), and the renderer's own
//   clear-and-present loop, in alternating rounds: llvmpipe's figures swing
//   between runs and with the machine's load, so each round gives a ratio
//   and the medians are printed;
// - shader-compile stutter with async_shaders on: the longest frame while
//   the scene first meets 50 new shaders, as a ratio to the median frame;
// - draws per second through the renderer with cached pipelines beside the
//   same draws (pipeline, descriptors, dynamic state, vertices) recorded
//   straight into a Vulkan command buffer, in alternating rounds as well.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/vulkan/bench/bare_vulkan.h"
#include "gpu/vulkan/bench/bench_window.h"
#include "host/dear_imgui.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/memory.h"
#include "gpu/graphics_settings.h"
#include "gpu/shaders/hlsl_to_spirv.h"
#include "tests/support/bench_timing.h"

namespace {

// The two headers are written at these virtual guest addresses as they stand. The two data
// addresses are physical: the headers store them unchanged, and the bytes are written through
// kernel::PhysicalToVirtual.
constexpr uint32_t kVertexHeader = 0x80600000, kVertexData = 0x00601000;
constexpr uint32_t kTextureHeader = 0x80610000, kTextureData = 0x00611000;
// Six columns by four rows in PutGeometry, so the vertex data holds 96 vertices. Every loop draws
// cell i from vertex 4 * i, so a draw count above 24 would read past the end.
constexpr int kSceneDraws = 24;

// One layout serves three readers: the guest stream (its stride is sizeof(Vertex)), the bare
// pipeline's attributes and the directly recorded draws. It is 28 bytes without padding: position
// at 0, diffuse at 16, u at 20. A changed field must be followed in MakePipeline and in the guest
// vertex format that main sets.
struct Vertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};

using vulkanbench::Pump;

double Since(std::chrono::steady_clock::time_point start) { return vulkanbench::Seconds(start); }

// Guest addresses are offsets from kernel::GuestBase, so the guest space must be reserved first;
// main returns before PutGeometry when that fails.
void WriteGuest(uint32_t address, const void* bytes, size_t size) { std::memcpy(kernel::GuestBase + address, bytes, size); }

// Four 32-bit ARGB texels, 16 bytes, for a 2 x 2 image. On a little-endian machine 0xFFFF0000 lies
// in memory as 00 00 FF FF, which B8G8R8A8 reads as opaque red. The guest texture and the bare
// program's image are both filled from this array.
constexpr uint32_t kTexels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};

// Quads of the scene in guest memory: a grid of 24 cells; returns their vertices.
std::vector<Vertex> PutGeometry() {
  std::vector<Vertex> vertices;
  for (int i = 0; i < kSceneDraws; ++i) {
    // The last cell, 23, is column 5 and row 3: x = 520, y = 350. With its 90 x 100 size it ends
    // at 610, 450, so the whole grid stays inside 640 x 480 and nothing is clipped.
    const float x = float(i % 6) * 100 + 20, y = float(i / 6) * 110 + 20;
    // Each cell gets its own colour. At i = 23 the product is 0xE6FE14 (the low byte has carried
    // into the next), still below 24 bits, so the alpha of 0xFF is never disturbed.
    const uint32_t c = 0xFF000000u | uint32_t(i * 0x0A0B0C);
    // The corners go round the quad: top left, top right, bottom right, bottom left. The quad
    // list, the bare program's indices 0 1 2, 0 2 3 and the triangle fan of the direct draws all
    // rely on this order.
    vertices.insert(vertices.end(), {{x, y, 0.5f, 1, c, 0, 0}, {x + 90, y, 0.5f, 1, c, 1, 0},
                                     {x + 90, y + 100, 0.5f, 1, c, 1, 1}, {x, y + 100, 0.5f, 1, c, 0, 1}});
  }
  // The header's second word is the physical address of the vertices, while the copy below needs
  // the virtual one.
  const uint32_t header[2] = {1, kVertexData};
  WriteGuest(kVertexHeader, header, sizeof header);
  WriteGuest(kernel::PhysicalToVirtual(kVertexData), vertices.data(), vertices.size() * sizeof(Vertex));
  const uint32_t texture[5] = {0x00040001, kTextureData, 0, 0x29 | (0x06 << 8) | (1 << 16) | (1 << 20) | (1 << 24), 0};
  WriteGuest(kTextureHeader, texture, sizeof texture);
  WriteGuest(kernel::PhysicalToVirtual(kTextureData), kTexels, sizeof kTexels);
  return vertices;
}

// The state of cell i: textured on even cells; `variant` > 0 gives a pixel
// shader of its own (another combination of stage operations and arguments).
void SetState(gpu::DrawState& state, int i, int variant) {
  uint32_t* stage = state.stageStates[0];
  const bool textured = i % 2 == 0;
  // Every entry a variant may change is written again on each call, so a cell drawn after a
  // variant gets its plain or textured state back whatever the previous call left behind.
  stage[12] = textured ? 4 : 2;
  stage[14] = textured ? 2 : 0;
  stage[15] = 0;
  stage[16] = 2;
  stage[18] = 0;
  state.textures[0] = textured ? kTextureHeader : 0;
  if (variant > 0) {
    static const uint32_t ops[10] = {2, 3, 4, 5, 6, 7, 8, 10, 11, 12};
    // The remainder picks the operation and the quotient the argument, so no two variants share
    // the same pair: variant 37 gives ops[7] = 10 with argument 3, variant 38 gives ops[8] = 11
    // with argument 3.
    stage[12] = ops[variant % 10];
    stage[14] = 2;
    stage[15] = variant / 10;  // diffuse, current, texture, factor, specular
    // Variants bind the texture on odd cells too, where the lines above have just cleared it.
    state.textures[0] = kTextureHeader;
  }
}

// The reference of the scene figure: what a minimal hand-written Vulkan
// program does for the same picture. Its own instance, device and swap chain
// on the bench's window (winevulkan hands out the same function pointers for
// every device, so the renderer's loaded pointers serve it too; its surface
// is made after the renderer's, for under Wine a window's older surface is
// lost when another is made for it); the scene's
// vertices in one vertex buffer and six indices of a quad, made once; the
// 2 x 2 texture uploaded once into an image with one descriptor set written
// once; a textured and a plain pipeline (vertex colour, and texture times
// vertex colour) made once. A frame clears a colour target of the renderer's
// scaled target size (load op clear), draws the quads, binding a pipeline
// only when it changes, blits the target onto the acquired swap-chain image
// and presents. Two command buffers on a timeline semaphore, paced as the
// render thread paces the renderer: after a frame is handed over, the
// previous one is waited for.
class BareScene {
 public:
  // Before the renderer's Init: the renderer then loads its own pointers last.
  bool StartDevice(HWND window);
  // After the renderer's Init: the surface, swap chain and everything drawn.
  bool Prepare(uint32_t width, uint32_t height, const std::vector<Vertex>& vertices, const uint32_t texels[4]);
  // False when no swap-chain image could be acquired.
  bool Frame(int draws);
  // Ends a timed round: without this wait the clock would stop while the last frames were still on
  // the GPU.
  void Drain() { gpu::vkDeviceWaitIdle(bare_.device); }
  ~BareScene();

 private:
  // One allocation per buffer or image. The pointer stays null for device-local memory; for
  // host-visible memory the mapping lasts until the memory is freed, which also unmaps it.
  struct Memory {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
  };
  bool Bind(const VkMemoryRequirements& needs, bool hostVisible, Memory& out);
  bool MakeBuffer(uint64_t size, VkBufferUsageFlags usage, VkBuffer& buffer, Memory& memory, const void* bytes);
  VkPipeline MakePipeline(const char* entry);

  // Kept from StartDevice because the surface is only made later, in Prepare.
  HWND window_ = nullptr;
  vulkanbench::BareDevice bare_;
  vulkanbench::BareChain chain_;
  // The colour target's size, not the window's. Prepare sets it before it makes the pipelines,
  // which have it built into their viewport and scissor.
  uint32_t width_ = 0, height_ = 0;
  VkImage target_ = VK_NULL_HANDLE, texture_ = VK_NULL_HANDLE;
  VkImageView targetView_ = VK_NULL_HANDLE, textureView_ = VK_NULL_HANDLE;
  Memory targetMemory_, textureMemory_, vertexMemory_, indexMemory_;
  VkBuffer vertices_ = VK_NULL_HANDLE, indices_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
  // Has no destroy call of its own: it goes with descriptorPool_.
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  // Pixel shader 0 is the plain one, 1 the textured one; MakePipeline chooses the place by the
  // entry's name.
  VkShaderModule vertexShader_ = VK_NULL_HANDLE, pixelShaders_[2] = {};
  VkPipeline plain_ = VK_NULL_HANDLE, textured_ = VK_NULL_HANDLE;
  // Its low bit selects the command pool, command buffer and acquire semaphore of the frame.
  uint64_t frame_ = 0;
  // Not in the renderer's table of functions.
  PFN_vkAllocateDescriptorSets allocateSets_ = nullptr;
  PFN_vkUpdateDescriptorSets updateSets_ = nullptr;
  PFN_vkCmdBindDescriptorSets bindSets_ = nullptr;
  PFN_vkCmdBlitImage blitImage_ = nullptr;
};

constexpr char kBareHlsl[] = R"(
struct Vertex { float4 position : POSITION; float4 diffuse : COLOR0; float2 uv : TEXCOORD0; };
struct Pixel { float4 position : SV_Position; float4 diffuse : COLOR0; float2 uv : TEXCOORD0; };
Texture2D t0 : register(t0);
SamplerState s0 : register(s0);
Pixel vs(Vertex v) {
  Pixel p;
  p.position = float4(v.position.x / 320.0 - 1.0, v.position.y / 240.0 - 1.0, v.position.z, 1.0);
  p.diffuse = v.diffuse;
  p.uv = v.uv;
  return p;
}
float4 plain(Pixel p) : SV_Target { return p.diffuse; }
float4 textured(Pixel p) : SV_Target { return t0.Sample(s0, p.uv) * p.diffuse; }
)";

// Returns a null handle when the HLSL does not compile or the module cannot be made; MakePipeline
// tests for it. The caller owns the module.
VkShaderModule MakeShader(VkDevice device, const char* entry, const char* profile) {
  ID3DBlob* blob = nullptr;
  std::string error;
  if (!gpu::CompileHlslToSpirv(blob, kBareHlsl, entry, profile, error)) {
    std::printf("vulkan_draw_bench: the bare loop's %s does not compile: %s\n", entry, error.c_str());
    return VK_NULL_HANDLE;
  }
  VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = blob->GetBufferSize();
  info.pCode = static_cast<const uint32_t*>(blob->GetBufferPointer());
  VkShaderModule module = VK_NULL_HANDLE;
  gpu::vkCreateShaderModule(device, &info, nullptr, &module);
  // Vulkan has finished with the code once vkCreateShaderModule returns, so the blob need not
  // outlive the call.
  blob->Release();
  return module;
}

bool BareScene::StartDevice(HWND window) {
  using namespace gpu;
  window_ = window;
  // The renderer's extensions are not enabled here, so some of its pointers
  // stay empty until its Init loads them again; none of those is used here.
  if (!vulkanbench::StartBareDevice(bare_, true)) return false;
  allocateSets_ = PFN_vkAllocateDescriptorSets(vkGetDeviceProcAddr(bare_.device, "vkAllocateDescriptorSets"));
  updateSets_ = PFN_vkUpdateDescriptorSets(vkGetDeviceProcAddr(bare_.device, "vkUpdateDescriptorSets"));
  bindSets_ = PFN_vkCmdBindDescriptorSets(vkGetDeviceProcAddr(bare_.device, "vkCmdBindDescriptorSets"));
  blitImage_ = PFN_vkCmdBlitImage(vkGetDeviceProcAddr(bare_.device, "vkCmdBlitImage"));
  // With one pointer missing the bare program is left out of the rounds; the device made above is
  // still released by the destructor.
  return allocateSets_ && updateSets_ && bindSets_ && blitImage_;
}

// Allocates memory that fits the requirements and, if host-visible, maps it. Despite the name it
// attaches nothing: the caller makes the vkBind call. The result is stored in `out` at once, so
// memory held in a member is freed by the destructor even when a later step fails.
bool BareScene::Bind(const VkMemoryRequirements& needs, bool hostVisible, Memory& out) {
  VkPhysicalDeviceMemoryProperties properties = {};
  gpu::vkGetPhysicalDeviceMemoryProperties(bare_.physical, &properties);
  const VkMemoryPropertyFlags wanted = hostVisible ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                         VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                                   : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    // Bit i of memoryTypeBits says whether type i is allowed for the resource: 0b110 allows types
    // 1 and 2 only. The type must also have all the wanted properties, not just one of them. The
    // first match is taken, as Vulkan lists faster types ahead of slower ones with the same
    // properties.
    if (!(needs.memoryTypeBits & (1u << i)) || (properties.memoryTypes[i].propertyFlags & wanted) != wanted) continue;
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = needs.size;
    info.memoryTypeIndex = i;
    if (gpu::vkAllocateMemory(bare_.device, &info, nullptr, &out.memory) != VK_SUCCESS) return false;
    // The result is not tested here; a failed mapping leaves the pointer null, which MakeBuffer
    // checks.
    if (hostVisible) gpu::vkMapMemory(bare_.device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped);
    return true;
  }
  return false;
}

// Makes a buffer, gives it memory of its own and copies `size` bytes from `bytes`, which must hold
// that many. The memory is host-coherent, so the copy needs no flush before the GPU reads it.
bool BareScene::MakeBuffer(uint64_t size, VkBufferUsageFlags usage, VkBuffer& buffer, Memory& memory,
                           const void* bytes) {
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  if (gpu::vkCreateBuffer(bare_.device, &info, nullptr, &buffer) != VK_SUCCESS) return false;
  VkMemoryRequirements needs = {};
  gpu::vkGetBufferMemoryRequirements(bare_.device, buffer, &needs);
  if (!Bind(needs, true, memory) || !memory.mapped) return false;
  gpu::vkBindBufferMemory(bare_.device, buffer, memory.memory, 0);
  std::memcpy(memory.mapped, bytes, size);
  return true;
}

// Builds one of the two pipelines. vertexShader_, layout_, width_ and height_ must be set
// beforehand. A null result means that a shader or the pipeline itself could not be made; a pixel
// shader already made stays in its member for the destructor.
VkPipeline BareScene::MakePipeline(const char* entry) {
  using namespace gpu;
  VkShaderModule& pixel = pixelShaders_[std::strcmp(entry, "textured") == 0 ? 1 : 0];
  pixel = MakeShader(bare_.device, entry, "ps_6_0");
  if (!pixel || !vertexShader_) return VK_NULL_HANDLE;
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertexShader_;
  // The entry point is named main in the SPIR-V whichever HLSL function it was compiled from.
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = pixel;
  stages[1].pName = "main";
  const VkVertexInputBindingDescription binding = {0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  // Locations 0, 1 and 2 follow the order of the fields in the HLSL Vertex struct. Location 0
  // reads four floats and so takes in rhw as well. B8G8R8A8 matches the byte order of a
  // little-endian ARGB word, so red and blue are not swapped.
  const VkVertexInputAttributeDescription attributes[3] = {
      {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(Vertex, x)},
      {1, 0, VK_FORMAT_B8G8R8A8_UNORM, offsetof(Vertex, diffuse)},
      {2, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(Vertex, u)}};
  VkPipelineVertexInputStateCreateInfo input = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  input.vertexBindingDescriptionCount = 1;
  input.pVertexBindingDescriptions = &binding;
  input.vertexAttributeDescriptionCount = 3;
  input.pVertexAttributeDescriptions = attributes;
  VkPipelineInputAssemblyStateCreateInfo assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Viewport and scissor are fixed, since the pipeline declares no dynamic state. Frame therefore
  // sets neither, and another target size would need new pipelines.
  const VkViewport viewport = {0, 0, float(width_), float(height_), 0, 1};
  const VkRect2D scissor = {{0, 0}, {width_, height_}};
  VkPipelineViewportStateCreateInfo viewportState = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewportState.viewportCount = viewportState.scissorCount = 1;
  viewportState.pViewports = &viewport;
  viewportState.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo raster = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // Vulkan requires a width of 1 here unless wide lines are enabled, even when only triangles are
  // drawn. The fields left at zero mean filled polygons and no culling, so the winding of the
  // quads does not matter.
  raster.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState attachment = {};
  // All four channel bits; the zero left by the initialiser would write no colour at all. Blending
  // stays off.
  attachment.colorWriteMask = 15;
  VkPipelineColorBlendStateCreateInfo blend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  const VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
  // There is no render pass object: with dynamic rendering the attachment format is chained to the
  // pipeline instead. It must equal the format of target_, which makeImage sets to the same value.
  VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;
  VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewportState;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.layout = layout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  vkCreateGraphicsPipelines(bare_.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  return pipeline;
}

// Builds in order of dependence: swap chain, buffers, images, texture upload, descriptor set, then
// the pipelines that need the layout. It returns false at the first failure it tests for, and what
// the members hold by then is released by the destructor.
bool BareScene::Prepare(uint32_t width, uint32_t height, const std::vector<Vertex>& vertices,
                        const uint32_t texels[4]) {
  using namespace gpu;
  width_ = width;
  height_ = height;
  if (!vulkanbench::MakeBareChain(bare_, window_, 3, chain_)) return false;
  // Two triangles, 0 1 2 and 0 2 3, sharing the diagonal. The same six indices serve every quad,
  // because Frame moves the base vertex instead.
  const uint16_t quad[6] = {0, 1, 2, 0, 2, 3};
  if (!MakeBuffer(vertices.size() * sizeof(Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices_, vertexMemory_,
                  vertices.data()) ||
      !MakeBuffer(sizeof quad, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, indices_, indexMemory_, quad)) {
    return false;
  }

  // The target, and the texture with a staging buffer for its texels.
  auto makeImage = [&](uint32_t w, uint32_t h, VkImageUsageFlags usage, VkImage& image, VkImageView& view,
                       Memory& memory) {
    // Makes a single-level image in device-local memory, with its view. Tiling stays at zero,
    // which is optimal tiling, so the CPU cannot fill the texture directly and the staging buffer
    // below is needed.
    VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_B8G8R8A8_UNORM;
    info.extent = {w, h, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = usage;
    if (vkCreateImage(bare_.device, &info, nullptr, &image) != VK_SUCCESS) return false;
    VkMemoryRequirements needs = {};
    vkGetImageMemoryRequirements(bare_.device, image, &needs);
    if (!Bind(needs, false, memory)) return false;
    vkBindImageMemory(bare_.device, image, memory.memory, 0);
    VkImageViewCreateInfo viewInfo = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = info.format;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return vkCreateImageView(bare_.device, &viewInfo, nullptr, &view) == VK_SUCCESS;
  };
  // The usages follow what happens to each image: the target is rendered to and then read by the
  // blit, while the texture is written once by the copy and then sampled.
  if (!makeImage(width, height, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, target_,
                 targetView_, targetMemory_) ||
      !makeImage(2, 2, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, texture_, textureView_,
                 textureMemory_)) {
    return false;
  }
  VkBuffer staging = VK_NULL_HANDLE;
  Memory stagingMemory;
  // 16 bytes are the 2 x 2 texels of 4 bytes each.
  if (!MakeBuffer(16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, stagingMemory, texels)) return false;
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // The upload borrows the command buffer of slot 0. No frame has used it yet, and the idle wait
  // after the submit leaves it free for the first Frame to reset.
  vkBeginCommandBuffer(chain_.buffers[0], &begin);
  // The new image has no contents to keep and nothing earlier to wait for, so the old layout is
  // undefined and the source stage none.
  vulkanbench::ImageBarrier(chain_.buffers[0], texture_, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE,
                            VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // Row length and image height left at zero mean that the texels are tightly packed in the
  // buffer.
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {2, 2, 1};
  vkCmdCopyBufferToImage(chain_.buffers[0], staging, texture_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  // The destination layout must be the one named in the descriptor written below, and the barrier
  // makes the copied texels visible to the fragment shader.
  vulkanbench::ImageBarrier(chain_.buffers[0], texture_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                            VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  vkEndCommandBuffer(chain_.buffers[0]);
  VkCommandBufferSubmitInfo buffer = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  buffer.commandBuffer = chain_.buffers[0];
  VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &buffer;
  vkQueueSubmit2(bare_.queue, 1, &submit, VK_NULL_HANDLE);
  // The staging buffer may only be destroyed once the GPU has finished the copy, and the submit
  // carries no fence or semaphore to tell when that is.
  vkDeviceWaitIdle(bare_.device);
  vkDestroyBuffer(bare_.device, staging, nullptr);
  vkFreeMemory(bare_.device, stagingMemory.memory, nullptr);

  // One set: the texture at binding 4 and its sampler at 8, as the shaders' registers map.
  VkSamplerCreateInfo samplerInfo = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  // The zeroed fields mean nearest filtering and repeating coordinates.
  vkCreateSampler(bare_.device, &samplerInfo, nullptr, &sampler_);
  const VkDescriptorSetLayoutBinding bindings[2] = {
      {4, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {8, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo setInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  setInfo.bindingCount = 2;
  setInfo.pBindings = bindings;
  vkCreateDescriptorSetLayout(bare_.device, &setInfo, nullptr, &setLayout_);
  VkPipelineLayoutCreateInfo layoutInfo = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &setLayout_;
  vkCreatePipelineLayout(bare_.device, &layoutInfo, nullptr, &layout_);
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}, {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
  VkDescriptorPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // The pool holds exactly one set, since the texture never changes and both frames in flight can
  // read the same descriptors.
  poolInfo.maxSets = 1;
  poolInfo.poolSizeCount = 2;
  poolInfo.pPoolSizes = sizes;
  vkCreateDescriptorPool(bare_.device, &poolInfo, nullptr, &descriptorPool_);
  VkDescriptorSetAllocateInfo allocate = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate.descriptorPool = descriptorPool_;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &setLayout_;
  if (allocateSets_(bare_.device, &allocate, &set_) != VK_SUCCESS) return false;
  // A sampled image uses only the view and layout of this struct, and a sampler only the sampler,
  // so the other handles are null.
  const VkDescriptorImageInfo image = {VK_NULL_HANDLE, textureView_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo sampler = {sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  const VkWriteDescriptorSet writes[2] = {
      {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set_, 4, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &image},
      {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set_, 8, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLER, &sampler}};
  updateSets_(bare_.device, 2, writes, 0, nullptr);

  // Must come before the two pipelines: MakePipeline gives up when the vertex shader is missing.
  vertexShader_ = MakeShader(bare_.device, "vs", "vs_6_0");
  plain_ = MakePipeline("plain");
  textured_ = MakePipeline("textured");
  return plain_ && textured_;
}

// Records, submits and presents one frame with `draws` quads, at most kSceneDraws. It leaves the
// message pump to the caller and returns false before recording anything if no image is acquired.
bool BareScene::Frame(int draws) {
  using namespace gpu;
  // The old value of frame_ is used, so the slots run 0, 1, 0, 1.
  const int slot = int(frame_++ & 1);
  uint32_t index = 0;
  // Errors are negative in Vulkan. A suboptimal swap chain is a positive result, still delivers an
  // image and is drawn to as usual.
  if (vkAcquireNextImageKHR(bare_.device, chain_.chain, UINT64_MAX, chain_.acquired[slot], VK_NULL_HANDLE,
                            &index) < 0) {
    return false;
  }
  VkCommandBuffer commands = chain_.buffers[slot];
  // Resetting the pool requires that the slot's last commands have finished. The wait at the end
  // of the previous Frame was for this very slot.
  vkResetCommandPool(bare_.device, chain_.pools[slot], 0);
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(commands, &begin);
  // Both slots draw into the one target. The transfer stage as source makes this frame's drawing
  // wait until the previous frame's blit has read it; no access needs flushing after a read. The
  // undefined layout drops the old picture, which the clear replaces anyway.
  vulkanbench::ImageBarrier(commands, target_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                            VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE,
                            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  VkRenderingAttachmentInfo colour = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour.imageView = targetView_;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // The same colour, 0x203040, that the renderer's frames clear to in main.
  colour.clearValue.color = {{0x20 / 255.0f, 0x30 / 255.0f, 0x40 / 255.0f, 1}};
  VkRenderingInfo rendering = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, {width_, height_}};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour;
  vkCmdBeginRendering(commands, &rendering);
  const VkDeviceSize offset = 0;
  // With no strides given, the one in the pipeline's vertex binding applies.
  vkCmdBindVertexBuffers2(commands, 0, 1, &vertices_, &offset, nullptr, nullptr);
  vkCmdBindIndexBuffer(commands, indices_, 0, VK_INDEX_TYPE_UINT16);
  // Bound once per frame: both pipelines share layout_, so the set stays bound when the pipeline
  // changes.
  bindSets_(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 0, nullptr);
  VkPipeline bound = VK_NULL_HANDLE;
  for (int i = 0; i < draws; ++i) {
    // Even cells are textured, as in SetState. Since the cells alternate, the test below still
    // binds a pipeline for each of the 24 draws.
    const VkPipeline pipeline = i % 2 == 0 ? textured_ : plain_;
    if (pipeline != bound) vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, bound = pipeline);
    // The base vertex 4 * i is added to each index: quad 5 reads vertices 20 to 23.
    vkCmdDrawIndexed(commands, 6, 1, 0, 4 * i, 0);
  }
  vkCmdEndRendering(commands);
  // The blit may not read the target before the colour writes are finished and visible.
  vulkanbench::ImageBarrier(commands, target_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                            VK_ACCESS_2_TRANSFER_READ_BIT);
  const VkImage image = chain_.images[index];
  // The old contents of the swap-chain image can be dropped because the blit covers all of it.
  vulkanbench::ImageBarrier(commands, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT);
  VkImageBlit blit = {};
  blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  // The first corner of each pair stays at 0, 0, so the whole target is stretched over the whole
  // window image. The linear filter is used when their sizes differ.
  blit.srcOffsets[1] = {int32_t(width_), int32_t(height_), 1};
  blit.dstOffsets[1] = {int32_t(chain_.extent.width), int32_t(chain_.extent.height), 1};
  blitImage_(commands, target_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 1, &blit, VK_FILTER_LINEAR);
  vulkanbench::ImageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                            VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_NONE,
                            VK_ACCESS_2_NONE);
  vkEndCommandBuffer(commands);
  vulkanbench::SubmitAndPresent(bare_, chain_, commands, slot, index, VK_PIPELINE_STAGE_2_TRANSFER_BIT);
  // One frame ahead: the previous frame (the other slot) must be done.
  vulkanbench::WaitForSlot(bare_, chain_, slot ^ 1);
  return true;
}

BareScene::~BareScene() {
  using namespace gpu;
  // Without a device none of the handles released further down can have been made.
  if (!bare_.device) {
    vulkanbench::DestroyBareDevice(bare_);
    return;
  }
  // Nothing may be destroyed while a frame in flight still uses it.
  vkDeviceWaitIdle(bare_.device);
  // Vulkan's destroy calls ignore null handles, so a Prepare that stopped half way is cleaned up
  // by the same path. Views go before their images, and memory is freed after the buffers and
  // images bound to it.
  for (VkPipeline p : {plain_, textured_}) vkDestroyPipeline(bare_.device, p, nullptr);
  for (VkShaderModule m : {vertexShader_, pixelShaders_[0], pixelShaders_[1]}) vkDestroyShaderModule(bare_.device, m, nullptr);
  vkDestroyDescriptorPool(bare_.device, descriptorPool_, nullptr);
  vkDestroyPipelineLayout(bare_.device, layout_, nullptr);
  vkDestroyDescriptorSetLayout(bare_.device, setLayout_, nullptr);
  vkDestroySampler(bare_.device, sampler_, nullptr);
  for (VkImageView v : {targetView_, textureView_}) vkDestroyImageView(bare_.device, v, nullptr);
  for (VkImage i : {target_, texture_}) vkDestroyImage(bare_.device, i, nullptr);
  for (VkBuffer b : {vertices_, indices_}) vkDestroyBuffer(bare_.device, b, nullptr);
  for (const Memory& m : {targetMemory_, textureMemory_, vertexMemory_, indexMemory_}) {
    vkFreeMemory(bare_.device, m.memory, nullptr);
  }
  vulkanbench::DestroyBareChain(bare_, chain_);
  vulkanbench::DestroyBareDevice(bare_);
}

}  // namespace

// Runs the three measurements one after another with the same window, guest scene and renderer,
// and prints the figures at the end. The parts depend on each other: the warm-up settles the
// target size the bare program copies, and the last part borrows the pipeline and bindings of the
// renderer's latest draw.
int main() {
  HWND window = vulkanbench::MakeWindow(L"Vulkan draw bench");
  MainWindowHandle = window;
  StartDearImGui(window);
  // With vsync on, the display's refresh would cap the rates being compared.
  GetSettings().vsync = false;
  Pump();
  if (!kernel::ReserveGuestSpace()) {
    std::printf("vulkan_draw_bench: no guest space\n");
    return 1;
  }
  const std::vector<Vertex> sceneVertices = PutGeometry();
  // The bare program's device comes first, so that the renderer's Init loads
  // the function pointers last (they are the same under winevulkan).
  BareScene bareScene;
  const bool bareStarted = bareScene.StartDevice(window);
  gpu::SurfaceRef front;
  front.header = 0x80010000;
  front.data = 0x100000;
  front.format = 0x12 << 8;
  // 639 and 479 are one less than the 640 x 480 passed to Init.
  front.size = 639 | (479u << 12);
  auto* state = new gpu::DrawState();
  // The draws go to the same surface that Present is given.
  state->target = front;
  state->viewport = {0, 0, 640, 480, 0, 1};
  state->depthScale = 16777215.0f;
  state->vertexShaderHandle = 0x004 | 0x040 | 0x100;
  state->streams[0] = {kVertexHeader, sizeof(Vertex)};
  gpu::MarkRegisterWrite(*state, 0x358, 0x01010101);
  state->stageStates[1][12] = state->stageStates[1][16] = 1;
  // Stays off except during the stutter run, so the other measurements do not run with shaders
  // compiling in the background.
  gpu::AsyncShaders = false;
  auto backend = std::make_unique<gpu::VulkanBackend>();
  if (!backend->Init(640, 480)) {
    std::printf("vulkan_draw_bench: the renderer did not start\n");
    return 1;
  }
  const uint32_t flags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  // The number of frames presented, which makes n - 1 the latest frame's number for WaitFrameSlot.
  // Whatever calls Present must raise it, as rendererDraws does too.
  int n = 0;
  // As the render thread paces the title: the wait for the previous present
  // comes after this one is handed over.
  auto frame = [&](int draws, int newShaders) {
    // Draws and presents one frame: a clear, the first `draws` cells, then `newShaders` more draws
    // with variants 1 and up. With both counts at zero it is the clear-and-present loop.
    backend->Clear(*state, 0, nullptr, flags, 0xFF203040u, 0, 0);
    for (int i = 0; i < draws; ++i) {
      SetState(*state, i, 0);
      backend->Draw(*state, gpu::PrimitiveQuadList, 4 * i, 4, nullptr);
    }
    // Variants begin at 1 because 0 means the cell's ordinary state. Cells are reused after the
    // 24th: variant 30 draws cell 6 from vertex 24.
    for (int v = 1; v <= newShaders; ++v) {
      SetState(*state, v % kSceneDraws, v);
      backend->Draw(*state, gpu::PrimitiveQuadList, 4 * (v % kSceneDraws), 4, nullptr);
    }
    backend->Present(front);
    // The first frame has no earlier one to wait for.
    if (n > 0) backend->WaitFrameSlot(n - 1);
    Pump();
    ++n;
  };
  // Unmeasured frames, so that the scene's shaders and pipelines exist before the first round and
  // BoundColour has a target to report.
  for (int i = 0; i < 10; ++i) frame(kSceneDraws, 0);
  // The bare program draws into a target of the renderer's scaled size.
  const gpu::VulkanBackend::Target* scaled = backend->BoundColour();
  const uint32_t targetWidth = scaled ? scaled->hostWidth : 640, targetHeight = scaled ? scaled->hostHeight : 480;
  // Prepare is only reached when StartDevice succeeded.
  bool bareReady = bareStarted && bareScene.Prepare(targetWidth, targetHeight, sceneVertices, kTexels);
  // The bare program gets the same ten warm-up frames. One failed acquire ends them and leaves it
  // out of all rounds.
  for (int i = 0; bareReady && i < 10; ++i) {
    bareReady = bareScene.Frame(kSceneDraws);
    Pump();
  }
  if (!bareReady) std::printf("vulkan_draw_bench: the bare Vulkan program did not start or present\n");
  bareScene.Drain();

  // Rounds of three loops (the bare program's scene, the renderer's scene,
  // the renderer's clear-and-present), their order turning each round; each
  // loop's time runs until its last frame is done.
  constexpr int kRounds = 9, kRoundFrames = 60;
  std::vector<double> bareRates, sceneRates, loopRates, ratios;
  // Counts frames for which no image could be acquired. They remain part of the round's 60 frames,
  // so the number is printed beside the rates.
  int bareMisses = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      // Round 0 runs loops 0 1 2, round 1 runs 1 2 0 and round 2 runs 2 0 1. Over nine rounds each
      // loop is first, second and last three times, so drift within a round favours none of them.
      const int which = (round + k) % 3;
      if (which == 0 && !bareReady) continue;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kRoundFrames; ++i) {
        if (which == 0) {
          if (!bareScene.Frame(kSceneDraws)) ++bareMisses;
          Pump();
        } else {
          frame(which == 1 ? kSceneDraws : 0, 0);
        }
      }
      // The clock runs on until the GPU has finished the round's last frame; otherwise that work
      // would fall into the next loop's time.
      if (which == 0) bareScene.Drain();
      else backend->WaitFrameSlot(n - 1);
      const double rate = kRoundFrames / Since(start);
      (which == 0 ? bareRates : which == 1 ? sceneRates : loopRates).push_back(rate);
    }
    // Both last entries were added in this round, whatever the order, so the ratio compares loops
    // that ran close together.
    if (bareReady) ratios.push_back(sceneRates.back() / bareRates.back());
  }

  // Stutter: the scene for 20 frames, then each frame also draws 50 cells
  // whose pixel shaders are new to the renderer. The window measured is the
  // one the goal names, no wider: from the first frame that meets the new
  // shaders until the first frame at whose end nothing is left to compile or
  // make (so all 50 were compiled, made into pipelines and drawn), plus three
  // frames, since the GPU's share of a frame shows in the next frames' waits.
  // The median frame is that of the whole run: the 20 frames before, the
  // window, and 40 frames after it.
  constexpr int kFirstMeeting = 20, kAfterDrawn = 3, kFramesAfter = 40, kMostFrames = 1200;
  gpu::AsyncShaders = true;
  std::vector<double> times;
  // Index of the first frame that ends with no background work left, or -1 while there has been
  // none.
  int allDrawn = -1;
  for (int i = 0; i < kMostFrames; ++i) {
    // If frame 25 is the one, the loop stops at i = 69: three frames close the window and 40 more
    // follow it.
    if (allDrawn >= 0 && i > allDrawn + kAfterDrawn + kFramesAfter) break;
    const auto t = std::chrono::steady_clock::now();
    // The 50 extra draws go on to the end of the run, so the frames after the window carry the
    // same load as those inside it.
    frame(kSceneDraws, i >= kFirstMeeting ? 50 : 0);
    times.push_back(Since(t) * 1000);
    // Tested after the frame's draws have handed in their shaders, so a zero cannot come from work
    // not yet queued by this frame.
    if (i >= kFirstMeeting && allDrawn < 0 && backend->PendingBackgroundWork() == 0) allDrawn = i;
  }
  // If the run hit kMostFrames, compiling may still be going on; it must not take processor time
  // from the draw rounds below.
  backend->FinishBackgroundWork();
  const double median = bench::Median(times);
  // One past the last frame measured. With allDrawn = 25 it is 29, a window of the nine frames 20
  // to 28. The minimum keeps it inside `times` when the run ended early, and without a finishing
  // frame the window reaches to the end.
  const int windowEnd = allDrawn < 0 ? int(times.size()) : std::min<int>(allDrawn + kAfterDrawn + 1, times.size());
  std::vector<int> worst;
  for (int i = kFirstMeeting; i < windowEnd; ++i) worst.push_back(i);
  // Sorts frame indices, not times, so that each long frame can be reported by its place in the
  // window; worst[0] is the longest.
  std::sort(worst.begin(), worst.end(), [&](int a, int b) { return times[a] > times[b]; });
  const double longest = worst.empty() ? 0 : times[worst[0]];
  std::string worstList;
  for (size_t i = 0; i < worst.size() && i < 5; ++i) {
    char item[48];
    // The number after the plus sign counts from the first frame that met the new shaders.
    std::snprintf(item, sizeof item, "%s+%d %.1f ms", i ? ", " : "", worst[i] - kFirstMeeting, times[worst[i]]);
    worstList += item;
  }
  gpu::AsyncShaders = false;

  // Draws per second: the renderer's Draw with cached pipelines beside the
  // same draw recorded straight into a command buffer of its own, in
  // alternating rounds (each waits for its draws to be done).
  constexpr int kDraws = 5000, kDrawRounds = 7;
  // All draws below use this one state, so after the first draw the renderer needs no new
  // pipeline.
  SetState(*state, 0, 0);
  auto rendererDraws = [&] {
    // The time covers one clear and one present besides the 5,000 draws, and WaitIdle before the
    // clock is read brings in the GPU's share.
    const auto start = std::chrono::steady_clock::now();
    backend->Clear(*state, 0, nullptr, flags, 0xFF203040u, 0, 0);
    for (int i = 0; i < kDraws; ++i) backend->Draw(*state, gpu::PrimitiveQuadList, 0, 4, nullptr);
    backend->Present(front);
    backend->WaitIdle();
    ++n;
    return kDraws / Since(start);
  };
  // An untimed run. It warms the caches and makes cell 0 the renderer's latest draw, whose
  // pipeline and bindings are fetched next.
  rendererDraws();

  VkDevice device = backend->Device();
  // The renderer keeps ownership of the pipeline and bindings. If there was no pipeline,
  // directReady becomes false and the draw rounds are skipped.
  const VkPipeline pipeline = backend->LastDrawPipeline();
  const gpu::VulkanBackend::DrawBindings bindings = backend->LastDrawBindings();
  VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.queueFamilyIndex = backend->QueueFamily();
  // A pool of its own, so that resetting it does not touch the renderer's command buffers.
  VkCommandPool pool = VK_NULL_HANDLE;
  gpu::vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
  VkCommandBufferAllocateInfo allocate = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = pool;
  allocate.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  gpu::vkAllocateCommandBuffers(device, &allocate, &commands);
  gpu::VulkanBackend::Buffer vertices;
  gpu::VulkanBackend::Image target;
  gpu::VulkanBackend::ImageDesc desc;
  // With dynamic rendering the attachment's format has to match the one the borrowed pipeline was
  // made for.
  desc.format = VK_FORMAT_B8G8R8A8_UNORM;
  // The renderer's own target size (the render scale applies), so that both
  // loops fill the same pixels.
  const gpu::VulkanBackend::Target* bound = backend->BoundColour();
  desc.width = bound ? bound->hostWidth : 640;
  desc.height = bound ? bound->hostHeight : 480;
  desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  const bool directReady =
      pipeline && backend->CreateBuffer(4 * sizeof(Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 6, vertices) &&
      backend->CreateImage(desc, target);
  if (directReady) {
    // Copies the first four vertices, 112 bytes, which are cell 0: the same quad that
    // rendererDraws draws.
    std::memcpy(vertices.allocation.mapped, kernel::GuestBase + kernel::PhysicalToVirtual(kVertexData), 4 * sizeof(Vertex));
  }
  // The writes below keep pointers to these arrays and to `bindings`, and directDraws reads them
  // on every call, so all of them must live as long as the rounds do.
  VkDescriptorImageInfo images[4] = {}, samplers[4] = {};
  for (int i = 0; i < 4; ++i) {
    images[i] = {VK_NULL_HANDLE, bindings.views[i], VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL};
    samplers[i] = {bindings.samplers[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  }
  VkWriteDescriptorSet writes[4] = {};
  // Uniform buffers at bindings 0 and 1, four images from 4 and four samplers from 8. The set
  // handle is null because push descriptors ignore it.
  writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 0, 0, 1,
               VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bindings.vc, nullptr};
  writes[1] = writes[0];
  writes[1].dstBinding = 1;
  writes[1].pBufferInfo = &bindings.dc;
  writes[2] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 4, 0, 4,
               VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, images, nullptr, nullptr};
  writes[3] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 8, 0, 4,
               VK_DESCRIPTOR_TYPE_SAMPLER, samplers, nullptr, nullptr};
  // Records 5,000 draws into one command buffer, submits it, waits, and returns draws per second.
  // It presents nothing. It may only be called when directReady is true, since it uses the
  // pipeline, buffer and target without testing them.
  auto directDraws = [&] {
    const auto start = std::chrono::steady_clock::now();
    // Allowed because the previous call ended with the device idle.
    gpu::vkResetCommandPool(device, pool, 0);
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    gpu::vkBeginCommandBuffer(commands, &begin);
    gpu::RecordLayoutBarrier(commands, target, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo colour = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = target.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {desc.width, desc.height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    gpu::vkCmdBeginRendering(commands, &rendering);
    const float w = float(desc.width), h = float(desc.height);
    // A negative height starting from the bottom turns the picture over: clip y = 1 lands on row 0
    // and y = -1 on row h. This is for the renderer's vertex shader; the bare program's own shader
    // needs no flip.
    const VkViewport viewport = {0, h, w, -h, 0, 1};
    const VkRect2D scissor = {{0, 0}, {desc.width, desc.height}};
    const float blend[4] = {};
    const VkDeviceSize offset = 0, stride = sizeof(Vertex);
    // Everything is recorded again for each draw although nothing changes. Moving any of it out of
    // the loop would measure less work than the comparison is about.
    for (int i = 0; i < kDraws; ++i) {
      gpu::vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      gpu::vkCmdPushDescriptorSetKHR(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, backend->PipelineLayout(), 0, 4, writes);
      gpu::vkCmdSetViewport(commands, 0, 1, &viewport);
      gpu::vkCmdSetScissor(commands, 0, 1, &scissor);
      gpu::vkCmdSetBlendConstants(commands, blend);
      gpu::vkCmdSetStencilReference(commands, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
      gpu::vkCmdBindVertexBuffers2(commands, 0, 1, &vertices.buffer, &offset, nullptr, &stride);
      // A fan over four vertices gives triangles 0 1 2 and 0 2 3, so the quad needs no index
      // buffer.
      gpu::vkCmdSetPrimitiveTopology(commands, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN);
      gpu::vkCmdDraw(commands, 4, 1, 0, 0);
    }
    gpu::vkCmdEndRendering(commands);
    gpu::vkEndCommandBuffer(commands);
    VkCommandBufferSubmitInfo buffer = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    buffer.commandBuffer = commands;
    VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &buffer;
    // This is the renderer's own queue, and Vulkan lets only one thread use a queue at a time. The
    // renderer is idle here, as rendererDraws ends with WaitIdle.
    gpu::vkQueueSubmit2(backend->Queue(), 1, &submit, VK_NULL_HANDLE);
    gpu::vkDeviceWaitIdle(device);
    return kDraws / Since(start);
  };
  std::vector<double> rendererRates, directRates, drawRatios;
  for (int round = 0; directReady && round < kDrawRounds; ++round) {
    // Even rounds time the renderer first and odd rounds the direct recording. The lines below put
    // each rate back into its own list, so the ratio is always renderer over direct.
    const double first = round % 2 ? directDraws() : rendererDraws();
    const double second = round % 2 ? rendererDraws() : directDraws();
    rendererRates.push_back(round % 2 ? second : first);
    directRates.push_back(round % 2 ? first : second);
    drawRatios.push_back(rendererRates.back() / directRates.back());
  }
  // Also frees the command buffer. The device belongs to the renderer, so this has to happen
  // before backend.reset().
  gpu::vkDestroyCommandPool(device, pool, nullptr);
  const double renderer = bench::Median(rendererRates), direct = bench::Median(directRates);

  const double bareRate = bench::Median(bareRates), sceneRate = bench::Median(sceneRates);
  // The median of the rounds' ratios, not the ratio of the two medians: a round slowed by the
  // machine's load affects both of its rates and largely cancels out.
  const double ratio = bench::Median(ratios);
  std::printf("vulkan_bare_scene_loop: %.0f frames/s at %d draws (a bare Vulkan program, median of %d rounds)\n",
              bareRate, kSceneDraws, kRounds);
  // Without bare rounds the list of ratios is empty; its minimum and maximum must not be read
  // then, so 0 is printed instead.
  std::printf("vulkan_sample_scene: %.0f frames/s at %d draws (%.2fx the bare loop, median of the rounds' ratios "
              "%.2f..%.2f; goal 0.7x)\n",
              sceneRate, kSceneDraws, ratio, ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end()),
              ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end()));
  if (bareMisses) std::printf("vulkan_draw_bench: the bare program missed %d presents\n", bareMisses);
  std::printf("vulkan_renderer_clear_present_loop: %.0f frames/s (no draws; the scene is %.2fx of it)\n",
              bench::Median(loopRates), bench::Median(loopRates) > 0 ? sceneRate / bench::Median(loopRates) : 0.0);
  std::printf("vulkan_median_frame: %.2f ms\n", median);
  // In this case the line printed next covers all frames from the first meeting to the end of the
  // run.
  if (allDrawn < 0) {
    std::printf("vulkan_longest_frame_meeting_50_new_shaders: the 50 draws were not all drawn within %d frames\n",
                kMostFrames);
  }
  std::printf("vulkan_longest_frame_meeting_50_new_shaders: %.2f ms (%.2fx the median frame, goal 2x; the window "
              "is %d frames, all drawn in frame +%d; worst: %s)\n",
              longest, median > 0 ? longest / median : 0.0, windowEnd - kFirstMeeting, allDrawn - kFirstMeeting,
              worstList.c_str());
  std::printf("vulkan_direct_recorded_draws: %.0f draws/s\n", direct);
  std::printf("vulkan_renderer_cached_pipeline_draws: %.0f draws/s (%.2fx the direct recording, median of %d "
              "rounds' ratios)\n",
              renderer, bench::Median(drawRatios), kDrawRounds);
  // The renderer goes first, then the state it was handed. The bare program is a local of main and
  // is destroyed after both, on return.
  backend.reset();
  delete state;
  return 0;
}

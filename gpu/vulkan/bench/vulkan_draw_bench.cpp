// Draws on the Vulkan renderer under Wine (lavapipe):
// - frames per second of a small scene (a clear, textured and shaded quads)
//   beside the renderer's bare clear-and-present loop;
// - shader-compile stutter with async_shaders on: the longest frame while
//   the scene meets 50 new shaders, as a ratio to the median frame;
// - draws per second through the renderer with cached pipelines beside the
//   same draws (pipeline, descriptors, dynamic state, vertices) recorded
//   straight into a Vulkan command buffer.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/vulkan/bench/bench_window.h"
#include "host/dear_imgui.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/memory.h"
#include "gpu/graphics_settings.h"

namespace {

constexpr uint32_t kVertexHeader = 0x80600000, kVertexData = 0x00601000;
constexpr uint32_t kTextureHeader = 0x80610000, kTextureData = 0x00611000;
constexpr int kSceneDraws = 24;

struct Vertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};

using vulkanbench::Pump;

double Since(std::chrono::steady_clock::time_point start) { return vulkanbench::Seconds(start); }

void WriteGuest(uint32_t address, const void* bytes, size_t size) { std::memcpy(kernel::GuestBase + address, bytes, size); }

// Quads of the scene in guest memory: a grid of 24 cells.
void PutGeometry() {
  std::vector<Vertex> vertices;
  for (int i = 0; i < kSceneDraws; ++i) {
    const float x = float(i % 6) * 100 + 20, y = float(i / 6) * 110 + 20;
    const uint32_t c = 0xFF000000u | uint32_t(i * 0x0A0B0C);
    vertices.insert(vertices.end(), {{x, y, 0.5f, 1, c, 0, 0}, {x + 90, y, 0.5f, 1, c, 1, 0},
                                     {x + 90, y + 100, 0.5f, 1, c, 1, 1}, {x, y + 100, 0.5f, 1, c, 0, 1}});
  }
  const uint32_t header[2] = {1, kVertexData};
  WriteGuest(kVertexHeader, header, sizeof header);
  WriteGuest(kernel::PhysicalToVirtual(kVertexData), vertices.data(), vertices.size() * sizeof(Vertex));
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  const uint32_t texture[5] = {0x00040001, kTextureData, 0, 0x29 | (0x06 << 8) | (1 << 16) | (1 << 20) | (1 << 24), 0};
  WriteGuest(kTextureHeader, texture, sizeof texture);
  WriteGuest(kernel::PhysicalToVirtual(kTextureData), texels, sizeof texels);
}

// The state of cell i: textured on even cells; `variant` > 0 gives a pixel
// shader of its own (another combination of stage operations and arguments).
void SetState(gpu::DrawState& state, int i, int variant) {
  uint32_t* stage = state.stageStates[0];
  const bool textured = i % 2 == 0;
  stage[12] = textured ? 4 : 2;
  stage[14] = textured ? 2 : 0;
  stage[15] = 0;
  stage[16] = 2;
  stage[18] = 0;
  state.textures[0] = textured ? kTextureHeader : 0;
  if (variant > 0) {
    static const uint32_t ops[10] = {2, 3, 4, 5, 6, 7, 8, 10, 11, 12};
    stage[12] = ops[variant % 10];
    stage[14] = 2;
    stage[15] = variant / 10;  // diffuse, current, texture, factor, specular
    state.textures[0] = kTextureHeader;
  }
}

}  // namespace

int main() {
  HWND window = vulkanbench::MakeWindow(L"Vulkan draw bench");
  MainWindowHandle = window;
  StartDearImGui(window);
  GetSettings().vsync = false;
  Pump();
  if (!kernel::ReserveGuestSpace()) {
    std::printf("vulkan_draw_bench: no guest space\n");
    return 1;
  }
  PutGeometry();
  gpu::SurfaceRef front;
  front.header = 0x80010000;
  front.data = 0x100000;
  front.format = 0x12 << 8;
  front.size = 639 | (479u << 12);
  auto* state = new gpu::DrawState();
  state->target = front;
  state->viewport = {0, 0, 640, 480, 0, 1};
  state->depthScale = 16777215.0f;
  state->vertexShaderHandle = 0x004 | 0x040 | 0x100;
  state->streams[0] = {kVertexHeader, sizeof(Vertex)};
  gpu::MarkRegisterWrite(*state, 0x358, 0x01010101);
  state->stageStates[1][12] = state->stageStates[1][16] = 1;
  gpu::AsyncShaders = false;
  auto backend = std::make_unique<gpu::VulkanBackend>();
  if (!backend->Init(640, 480)) {
    std::printf("vulkan_draw_bench: the renderer did not start\n");
    return 1;
  }
  const uint32_t flags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  int n = 0;
  auto frame = [&](int draws, int newShaders) {
    if (n > 0) backend->WaitFrameSlot(n - 1);
    backend->Clear(*state, 0, nullptr, flags, 0xFF203040u, 0, 0);
    for (int i = 0; i < draws; ++i) {
      SetState(*state, i, 0);
      backend->Draw(*state, gpu::PrimitiveQuadList, 4 * i, 4, nullptr);
    }
    for (int v = 1; v <= newShaders; ++v) {
      SetState(*state, v % kSceneDraws, v);
      backend->Draw(*state, gpu::PrimitiveQuadList, 4 * (v % kSceneDraws), 4, nullptr);
    }
    backend->Present(front);
    Pump();
    ++n;
  };
  constexpr int kFrames = 300;
  for (int i = 0; i < 10; ++i) frame(kSceneDraws, 0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) frame(0, 0);
  const double bare = kFrames / Since(start);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) frame(kSceneDraws, 0);
  const double scene = kFrames / Since(start);

  // Stutter: the scene, then from frame 20 on 50 draws whose pixel shaders are new.
  gpu::AsyncShaders = true;
  std::vector<double> times;
  for (int i = 0; i < 120; ++i) {
    const auto t = std::chrono::steady_clock::now();
    frame(kSceneDraws, i >= 20 ? 50 : 0);
    times.push_back(Since(t) * 1000);
  }
  backend->FinishBackgroundWork();
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const auto longestAt = std::max_element(times.begin() + 20, times.end());
  const double longest = *longestAt;
  gpu::AsyncShaders = false;

  // Draws per second: the renderer's Draw with cached pipelines, then the
  // same draw recorded straight into a command buffer of its own.
  constexpr int kDraws = 20000;
  SetState(*state, 0, 0);
  backend->Clear(*state, 0, nullptr, flags, 0xFF203040u, 0, 0);
  backend->Draw(*state, gpu::PrimitiveQuadList, 0, 4, nullptr);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDraws; ++i) backend->Draw(*state, gpu::PrimitiveQuadList, 0, 4, nullptr);
  backend->Present(front);
  backend->WaitIdle();
  const double renderer = kDraws / Since(start);

  VkDevice device = backend->Device();
  const VkPipeline pipeline = backend->LastDrawPipeline();
  const gpu::VulkanBackend::DrawBindings bindings = backend->LastDrawBindings();
  VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.queueFamilyIndex = backend->QueueFamily();
  VkCommandPool pool = VK_NULL_HANDLE;
  gpu::vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
  VkCommandBufferAllocateInfo allocate = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = pool;
  allocate.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  gpu::vkAllocateCommandBuffers(device, &allocate, &commands);
  gpu::VulkanBackend::Buffer vertices;
  double direct = 0;
  gpu::VulkanBackend::Image target;
  gpu::VulkanBackend::ImageDesc desc;
  desc.format = VK_FORMAT_B8G8R8A8_UNORM;
  // The renderer's own target size (the render scale applies), so that both
  // loops fill the same pixels.
  const gpu::VulkanBackend::Target* bound = backend->BoundColour();
  desc.width = bound ? bound->hostWidth : 640;
  desc.height = bound ? bound->hostHeight : 480;
  desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (pipeline && backend->CreateBuffer(4 * sizeof(Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 6, vertices) &&
      backend->CreateImage(desc, target)) {
    std::memcpy(vertices.allocation.mapped, kernel::GuestBase + kernel::PhysicalToVirtual(kVertexData), 4 * sizeof(Vertex));
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    start = std::chrono::steady_clock::now();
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
    VkDescriptorImageInfo images[4] = {}, samplers[4] = {};
    for (int i = 0; i < 4; ++i) {
      images[i] = {VK_NULL_HANDLE, bindings.views[i], VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL};
      samplers[i] = {bindings.samplers[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    }
    VkWriteDescriptorSet writes[4] = {};
    for (VkWriteDescriptorSet& w : writes) w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 0, 0, 1,
                 VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bindings.vc, nullptr};
    writes[1] = writes[0];
    writes[1].dstBinding = 1;
    writes[1].pBufferInfo = &bindings.dc;
    writes[2] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 4, 0, 4,
                 VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, images, nullptr, nullptr};
    writes[3] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 8, 0, 4,
                 VK_DESCRIPTOR_TYPE_SAMPLER, samplers, nullptr, nullptr};
    const float w = float(desc.width), h = float(desc.height);
    const VkViewport viewport = {0, h, w, -h, 0, 1};
    const VkRect2D scissor = {{0, 0}, {desc.width, desc.height}};
    const float blend[4] = {};
    const VkDeviceSize offset = 0, stride = sizeof(Vertex);
    for (int i = 0; i < kDraws; ++i) {
      gpu::vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      gpu::vkCmdPushDescriptorSetKHR(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, backend->PipelineLayout(), 0, 4, writes);
      gpu::vkCmdSetViewport(commands, 0, 1, &viewport);
      gpu::vkCmdSetScissor(commands, 0, 1, &scissor);
      gpu::vkCmdSetBlendConstants(commands, blend);
      gpu::vkCmdSetStencilReference(commands, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
      gpu::vkCmdBindVertexBuffers2(commands, 0, 1, &vertices.buffer, &offset, nullptr, &stride);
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
    gpu::vkQueueSubmit2(backend->Queue(), 1, &submit, VK_NULL_HANDLE);
    gpu::vkDeviceWaitIdle(device);
    direct = kDraws / Since(start);
  }
  gpu::vkDestroyCommandPool(device, pool, nullptr);

  std::printf("vulkan_renderer_clear_present_loop: %.0f frames/s\n", bare);
  std::printf("vulkan_sample_scene: %.0f frames/s at %d draws (%.2fx the clear-and-present loop, goal 0.7x)\n", scene,
              kSceneDraws, bare > 0 ? scene / bare : 0.0);
  std::printf("vulkan_median_frame: %.2f ms\n", median);
  std::printf("vulkan_longest_frame_meeting_50_new_shaders: %.2f ms (%.2fx the median frame, goal 2x; %d frames "
              "after the first meeting)\n",
              longest, median > 0 ? longest / median : 0.0, int(longestAt - times.begin()) - 20);
  std::printf("vulkan_direct_recorded_draws: %.0f draws/s\n", direct);
  std::printf("vulkan_renderer_cached_pipeline_draws: %.0f draws/s (%.2fx the direct recording)\n", renderer,
              direct > 0 ? renderer / direct : 0.0);
  backend.reset();
  delete state;
  return 0;
}

// The renderer object's life: Init (device, queue, swap chain, heaps, root
// signature, frame slots, fence, command list), Submit, the frame advance,
// the title thread's frame-slot wait, and teardown.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <imgui.h>
#include <imgui_impl_dx12.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/d3d12/frame_rings.h"
#include "gpu/perf_stats.h"
#include "gpu/renderers.h"
#include "gpu/texture_dumper.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/guest_memory.h"
#include "gpu/window_target.h"
#include "host/display_modes.h"
#include "host/folders.h"
#include "host/log.h"
#include "host/window_state.h"

namespace gpu {

namespace {

// The render target heap holds more than the free list hands out: entries 0 to 1023 are for
// targets, and the swap chain's three buffers sit from 1024 on. 0x800 samplers is the most a
// shader-visible heap may have.
constexpr uint32_t ViewHeapSize = 0x18000, SamplerHeapSize = 0x800, RtvHeapSize = 0x40A, DsvHeapSize = 256;
constexpr uint32_t FreeRtvs = 1024;
// 64 MiB, taken once for each frame slot.
constexpr uint64_t UploadBytes = 0x4000000;

// Logs a failed creation with its result; true when it succeeded.
bool Made(HRESULT result, const char* what) {
  if (SUCCEEDED(result)) return true;
  Log(LogError, "d3d12: %s failed (0x%08lX)", what, static_cast<unsigned long>(result));
  return false;
}

}  // namespace

std::unique_ptr<Backend> MakeD3D12Backend() { return std::make_unique<D3D12Backend>(); }

D3D12Backend::D3D12Backend() = default;

// Builds the renderer in order of need and stops at the first failure that it cannot do without.
// initialised_ is set after the last such step, so a half-built object skips Submit and the GPU
// part of the destructor.
bool D3D12Backend::Init(uint32_t width, uint32_t height) {
  ReversedDepth = 1;
  // The folders were taken in just before: pack images made from the first
  // frame on belong to this generation and stay past the first present.
  packGeneration_ = texturedumper::Generation();
  guestWidth_ = width;
  guestHeight_ = height;
  window_ = windowless_ ? nullptr : GetMainWindow();
  const char* test = std::getenv("VARNIX_D3D12_TEST");
  // The switch is searched for words, so one value can carry several of them.
  readablePresents_ = test && std::strstr(test, "readback");
  if (OffscreenTestSwitch()) windowless_ = true;
  if (test && std::strstr(test, "fail")) {
    Log(LogInfo, "d3d12: test switch: this renderer does not start");
    return false;
  }

  // The debug layer has to be enabled before the device exists; enabling it later would remove the
  // device. Where it is not installed, startup goes on without it.
  if (std::getenv("XBE_D3D12_DEBUG")) {
    ComRef<ID3D12Debug> debug;
    if (SUCCEEDED(D3D12GetDebugInterface(IID_PPV_ARGS(&debug)))) debug->EnableDebugLayer();
  }
  if (!Made(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory_)), "CreateDXGIFactory2")) return false;

  ComRef<IDXGIAdapter1> adapter;
  ComRef<IDXGIFactory6> factory6;
  // Without IDXGIFactory6 adapter stays null, which stands for the system's default adapter in
  // D3D12CreateDevice.
  if (SUCCEEDED(factory_.As(&factory6)) &&
      FAILED(factory6->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(&adapter))))
    adapter.Reset();
  if (FAILED(D3D12CreateDevice(adapter.Get(), D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device_)))) {
    // A preferred adapter that cannot give a device is dropped for the default one. The reset also
    // makes the log below say so.
    adapter.Reset();
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device_)))) {
      Log(LogError, "d3d12: no device");
      return false;
    }
  }
  DXGI_ADAPTER_DESC1 adapterDesc = {};
  if (adapter && SUCCEEDED(adapter->GetDesc1(&adapterDesc))) {
    Log(LogInfo, "D3D12 adapter: %ls", adapterDesc.Description);
  } else {
    Log(LogInfo, "D3D12 adapter: %ls", L"default");
  }

  D3D12_COMMAND_QUEUE_DESC queueDesc = {};
  queueDesc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  if (!Made(device_->CreateCommandQueue(&queueDesc, IID_PPV_ARGS(&queue_)), "CreateCommandQueue")) return false;

  ComRef<IDXGIFactory5> factory5;
  BOOL allowTearing = FALSE;
  // Settled before CreateSwapChain, which derives its flags from tearing_. The call can succeed
  // and still answer no, hence the last test.
  tearing_ = SUCCEEDED(factory_.As(&factory5)) &&
             SUCCEEDED(factory5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allowTearing,
                                                      sizeof allowTearing)) &&
             allowTearing;

  // The swap chain needs the queue made above and comes before CreateHeaps, which makes views of
  // its buffers.
  if (!windowless_ && !CreateSwapChain()) return false;
  if (!CreateHeaps()) return false;
  if (!CreateRootSignature()) return false;
  if (!CreateFrameSlots()) return false;

  // The fence starts at 0 and submissions signal rising values; WaitFrameSlot takes 0 for a frame
  // with nothing to wait for.
  if (!Made(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_)), "CreateFence")) return false;
  // Both events reset themselves when a wait ends, so they can be used again without ResetEvent.
  fenceEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  titleEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!fenceEvent_ || !titleEvent_) {
    Log(LogError, "d3d12: CreateEventW failed (%lu)", GetLastError());
    return false;
  }
  // A new command list is already open for recording, so it needs no Reset before ResetBindings
  // uses it.
  if (!Made(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, slots_[0].allocator.Get(), nullptr,
                                       IID_PPV_ARGS(&list_)),
            "CreateCommandList"))
    return false;

  // The overlay draws into the swap chain; without one, or without the
  // window's Dear ImGui context, there is nothing to draw into.
  if (swapChain_ && ImGui::GetCurrentContext()) {
    std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
    // The 3 matches the swap chain's buffer count, and the font texture takes the single entry of
    // fontHeap_. A failure costs the overlay, not the renderer.
    if (!ImGui_ImplDX12_Init(device_.Get(), 3, DXGI_FORMAT_B8G8R8A8_UNORM, fontHeap_.Get(),
                             fontHeap_->GetCPUDescriptorHandleForHeapStart(),
                             fontHeap_->GetGPUDescriptorHandleForHeapStart()))
      Log(LogError, "d3d12: the overlay could not be set up");
    else
      overlayReady_ = true;
  }
  initialised_ = true;

  renderScale_ = GetRenderScale(guestHeight_);
  if (cacheFolder_.empty()) cacheFolder_ = GetCacheFolder();
  ResetBindings();
  Log(LogVerbose, "d3d12: %ux%u guest, %ux%u window, render scale %.3f", guestWidth_, guestHeight_, windowWidth_,
      windowHeight_, renderScale_);
  // An installed extension object learns of this renderer.
  extension_ = ContextExtension;
  if (extension_) {
    extension_->TargetsChanged();
    extension_->Attach(this);
  }
  return true;
}

bool D3D12Backend::CreateSwapChain() {
  if (!WindowTakesSwapChain(window_, "d3d12")) return false;
  RECT client = {};
  if (window_) GetClientRect(window_, &client);
  // A minimised window has an empty client area, and a failed GetClientRect leaves zeros; both
  // become 1 by 1.
  windowWidth_ = uint32_t(std::max<LONG>(client.right - client.left, 1));
  windowHeight_ = uint32_t(std::max<LONG>(client.bottom - client.top, 1));
  DXGI_SWAP_CHAIN_DESC1 desc = {};
  desc.Width = windowWidth_;
  desc.Height = windowHeight_;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  // Init's overlay setup, the buffer loops and the views in CreateHeaps all count on three.
  desc.BufferCount = 3;
  desc.Scaling = DXGI_SCALING_STRETCH;
  // The flip model, which Direct3D 12 requires, takes no multisampled buffers, so the sample count
  // above is 1. After a present the old contents of a buffer are undefined.
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  // A present may ask for tearing just when the chain was created with this flag, and resizing the
  // buffers has to pass it again.
  desc.Flags = tearing_ ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0;
  ComRef<IDXGISwapChain1> chain;
  // With Direct3D 12 the first argument is the command queue, not the device.
  if (FAILED(factory_->CreateSwapChainForHwnd(queue_.Get(), window_, &desc, nullptr, nullptr, &chain)) ||
      FAILED(chain.As(&swapChain_))) {
    Log(LogError, "d3d12: no swap chain");
    return false;
  }
  // Keeps DXGI from switching to full screen by itself on Alt+Enter.
  factory_->MakeWindowAssociation(window_, DXGI_MWA_NO_ALT_ENTER);
  for (uint32_t i = 0; i < 3; ++i) {
    if (!Made(swapChain_->GetBuffer(i, IID_PPV_ARGS(&chainBuffers_[i])), "GetBuffer")) return false;
    // Records the state the buffers start in, so that the first barrier names the right one.
    chainStates_[i] = D3D12_RESOURCE_STATE_PRESENT;
  }
  return true;
}

bool D3D12Backend::CreateHeaps() {
  struct HeapRow {
    ComRef<ID3D12DescriptorHeap>* heap;
    D3D12_DESCRIPTOR_HEAP_TYPE type;
    uint32_t count;
    bool visible;
  } rows[] = {
      {&viewHeap_, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, ViewHeapSize, true},
      {&samplerHeap_, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, SamplerHeapSize, true},
      {&rtvHeap_, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, RtvHeapSize, false},
      {&dsvHeap_, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, DsvHeapSize, false},
      {&fontHeap_, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1, true},
  };
  for (const HeapRow& row : rows) {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {};
    desc.Type = row.type;
    desc.NumDescriptors = row.count;
    // Shaders read views and samplers through their heaps. Render target and depth heaps may not
    // be shader visible.
    desc.Flags = row.visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
    if (!Made(device_->CreateDescriptorHeap(&desc, IID_PPV_ARGS(row.heap->GetAddressOf())), "CreateDescriptorHeap"))
      return false;
  }
  // The distance between two descriptors differs from device to device, so it is asked for and
  // kept for handle arithmetic.
  viewIncrement_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  samplerIncrement_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  rtvIncrement_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  dsvIncrement_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);
  freeRtvs_.clear();
  // Counts down from 1023 to 0 without the unsigned index wrapping, which leaves 0 at the back of
  // the list. Entries from 1024 on never enter it.
  for (uint32_t i = FreeRtvs; i-- > 0;) freeRtvs_.push_back(i);
  freeDsvs_.clear();
  for (uint32_t i = DsvHeapSize; i-- > 0;) freeDsvs_.push_back(i);
  for (uint32_t i = 0; swapChain_ && i < 3; ++i)
    device_->CreateRenderTargetView(chainBuffers_[i].Get(), nullptr, RenderTargetView(FreeRtvs + i));
  return true;
}

// Lays out four root parameters: 0 and 1 are the constant buffers b0 and b1, 2 is the table of
// views and 3 the table of samplers. The register numbers of both tables start at 0 through the
// zeroed ranges.
bool D3D12Backend::CreateRootSignature() {
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  ranges[0].NumDescriptors = d3d12::ViewsPerTable;
  ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
  ranges[1].NumDescriptors = d3d12::SamplersPerTable;
  D3D12_ROOT_PARAMETER parameters[4] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    parameters[i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    parameters[i].Descriptor.ShaderRegister = i;
    // Constants are open to both stages: the blit's vertex shader reads uvrect and its pixel
    // shader reads opts from b1. The tables are for the pixel stage alone.
    parameters[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    parameters[2 + i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[2 + i].DescriptorTable.NumDescriptorRanges = 1;
    parameters[2 + i].DescriptorTable.pDescriptorRanges = &ranges[i];
    parameters[2 + i].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  }
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = 4;
  desc.pParameters = parameters;
  // Without this flag a pipeline with a vertex input layout could not use the signature.
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
  ComRef<ID3DBlob> blob, error;
  if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error))) {
    Log(LogError, "d3d12: root signature: %s",
        error ? static_cast<const char*>(error->GetBufferPointer()) : "cannot be serialised");
    return false;
  }
  return Made(device_->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&root_)),
              "CreateRootSignature");
}

bool D3D12Backend::CreateFrameSlots() {
  for (FrameSlot& slot : slots_) {
    if (!Made(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&slot.allocator)),
              "CreateCommandAllocator"))
      return false;
    // Buffers in an upload heap have to be created in the generic read state and stay in it.
    slot.upload = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, UploadBytes, D3D12_RESOURCE_STATE_GENERIC_READ);
    if (!slot.upload) {
      Log(LogError, "d3d12: no upload buffer for a frame slot");
      return false;
    }
    void* mapped = nullptr;
    // The empty range tells the driver that the processor will not read the memory. The buffer
    // stays mapped, and slot.mapped keeps its address.
    D3D12_RANGE none = {0, 0};
    if (!Made(slot.upload->Map(0, &none, &mapped), "Map (upload buffer)")) return false;
    slot.mapped = static_cast<uint8_t*>(mapped);
  }
  return true;
}

// Forgets what was bound and gives the list its heaps and root signature, which a reset list has
// lost. A list holds one view heap at a time, so this is also needed after another one, such as
// the overlay's font heap, was set.
void D3D12Backend::ResetBindings() {
  boundColour_ = boundDepth_ = nullptr;
  bound_ = BoundState();
  if (!list_) return;
  ID3D12DescriptorHeap* heaps[2] = {viewHeap_.Get(), samplerHeap_.Get()};
  list_->SetDescriptorHeaps(2, heaps);
  list_->SetGraphicsRootSignature(root_.Get());
}

void D3D12Backend::WaitFenceValue(uint64_t value) {
  // Saves the event for real waits. On a removed device the completed value reads as the highest
  // possible, so this returns then too.
  if (fence_->GetCompletedValue() >= value) return;
  NoteWorkOutsideHolds();  // never while guest memory is held
  if (SUCCEEDED(fence_->SetEventOnCompletion(value, fenceEvent_))) WaitForSingleObject(fenceEvent_, INFINITE);
}

// May run once the GPU has passed the slot's fence value: it resets the allocator behind the
// recorded commands, drops the references that kept deferred objects alive and reuses the upload
// space from its start.
void D3D12Backend::RetireSlot(FrameSlot& slot) {
  slot.allocator->Reset();
  slot.deferred.clear();
  slot.uploadUsed = 0;
  slot.descriptorsUsed = 0;
  // Cached tables may lie in the descriptors just given back, which will be written over.
  tableCache_.clear();
}

// The list must be closed and the slot retired. Commands recorded from here on live in this slot's
// allocator.
void D3D12Backend::ReopenCommandList(FrameSlot& slot) {
  list_->Reset(slot.allocator.Get(), nullptr);
  ResetBindings();
}

// Hands the recorded commands to the GPU. With wait the same slot is emptied and reopened, so
// recording goes on in the middle of a frame; without it the list stays closed and the caller has
// to reopen it.
void D3D12Backend::Submit(bool wait) {
  if (!initialised_) return;
  list_->Close();
  ID3D12CommandList* lists[1] = {list_.Get()};
  queue_->ExecuteCommandLists(1, lists);
  FrameSlot& slot = Slot();
  // Signalled behind the commands on the same queue, so reaching the value means that they are
  // done.
  queue_->Signal(fence_.Get(), ++lastFence_);
  slot.fenceValue = lastFence_;
  if (!wait) return;
  WaitFenceValue(lastFence_);
  RetireSlot(slot);
  ReopenCommandList(slot);
  ApplyOutput();  // the pass output of this frame stays bound
}

// Submits the frame and leaves the list closed for the caller to reopen. Unlike Submit it does not
// test initialised_.
void D3D12Backend::AdvanceFrame() {
  list_->Close();
  ID3D12CommandList* lists[1] = {list_.Get()};
  queue_->ExecuteCommandLists(1, lists);
  queue_->Signal(fence_.Get(), ++lastFence_);
  Slot().fenceValue = lastFence_;
  // Four entries, reused in turn: frame 6 writes entry 2 and frame 10 writes over it. The exchange
  // is atomic because WaitFrameSlot reads the entry from the title thread.
  latency_[frameNumber_.load() & 3].exchange(lastFence_);
}

// Holds the title thread until the GPU has finished the frame recorded in this entry. If a later
// frame has reused the entry, the wait is for that one.
void D3D12Backend::WaitFrameSlot(uint32_t frame) {
  const uint64_t value = latency_[frame & 3].load();
  if (!fence_ || value == 0 || fence_->GetCompletedValue() >= value) return;
  // The title thread has an event of its own: the render thread's is busy.
  std::lock_guard<std::mutex> lock(titleEventMutex_);
  const int64_t start = NowNs();
  NoteWorkOutsideHolds();  // never while guest memory is held
  if (SUCCEEDED(fence_->SetEventOnCompletion(value, titleEvent_))) WaitForSingleObject(titleEvent_, INFINITE);
  // Nanoseconds to microseconds, rounded down and added to a running total.
  gpuWaitUs_.fetch_add(uint64_t(NowNs() - start) / 1000);
}

// An injected loss counts without asking the device. Otherwise the device is asked once Init has
// finished, and anything but S_OK means it is gone.
bool D3D12Backend::IsDeviceLost() {
  return lossInjected_.load() || (device_ && initialised_ && device_->GetDeviceRemovedReason() != S_OK);
}

D3D12Backend::~D3D12Backend() {
  // The workers stop before anything they might use is torn down.
  StopWorkers();
  if (initialised_) {
    // Fence values rise, so waiting for the newest covers all earlier submissions, and nothing
    // released below is still in use by the GPU.
    Submit(true);
    // The reports the game polls are written before the renderer goes.
    RetireFrames();
    ReleaseXess();
    if (overlayReady_) {
      std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
      ImGui_ImplDX12_Shutdown();
    }
  }
  // Outside the test above because Init can fail after making the events.
  if (fenceEvent_) CloseHandle(fenceEvent_);
  if (titleEvent_) CloseHandle(titleEvent_);
}

}  // namespace gpu

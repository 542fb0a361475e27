// Construction and Init (device, swap chain, fixed state objects and
// samplers, the gamma table, the pass shaders), the compile cache, teardown.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <d3dcompiler.h>
#include <imgui.h>
#include <imgui_impl_dx11.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gpu/hash64.h"
#include "gpu/perf_stats.h"
#include "gpu/renderers.h"
#include "gpu/texture_dumper.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/vulkan/pass_shaders.h"
#include "gpu/guest_memory.h"
#include "gpu/window_target.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/window_state.h"

namespace gpu {

bool D3D11Backend::ReadablePresents = false;
bool D3D11Backend::RefuseChosenAdapter = false;

std::unique_ptr<Backend> MakeD3D11Backend() { return std::make_unique<D3D11Backend>(); }

D3D11Backend::~D3D11Backend() {
  // The reports the game polls are written before the renderer goes.
  WaitIdle();
  if (overlayReady_) {
    std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
    ImGui_ImplDX11_Shutdown();
  }
  if (context_) {
    context_->ClearState();
    context_->Flush();
  }
}

bool D3D11Backend::CheckResult(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return true;
  Log(LogError, "d3d11: %s failed: 0x%08lX", what, static_cast<unsigned long>(hr));
  return false;
}

bool D3D11Backend::Init(uint32_t width, uint32_t height) {
  ReversedDepth = 1;
  // The folders were taken in just before: pack images made from the first
  // frame on belong to this generation and stay past the first present.
  packGeneration_ = texturedumper::Generation();
  guestWidth_ = width;
  guestHeight_ = height;
  window_ = GetMainWindow();
  ReadTestSwitches();
  if (!window_) {
    Log(LogError, "d3d11: no window");
    return false;
  }
  if (!CreateDevice()) return false;
  RECT client = {};
  GetClientRect(window_, &client);
  const LONG clientWidth = client.right - client.left, clientHeight = client.bottom - client.top;
  if (!CreateSwapchain(uint32_t(std::max<LONG>(clientWidth, 1)), uint32_t(std::max<LONG>(clientHeight, 1))))
    return false;
  if (!CreateFixedObjects() || !CreatePassShaders() || !CreateDrawObjects()) return false;
  {
    // The overlay draws into the window's Dear ImGui context; without one the
    // game still runs, without the overlay.
    std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
    overlayReady_ = ImGui::GetCurrentContext() && ImGui_ImplDX11_Init(device_.Get(), context_.Get());
    if (!overlayReady_) Log(LogError, "d3d11: the overlay could not be set up");
  }
  renderScale_ = GetRenderScale(guestHeight_);
  Log(LogInfo, "d3d11: %ux%u guest, %ux%u window, render scale %.3f", guestWidth_, guestHeight_, chainWidth_,
      chainHeight_, renderScale_);
  initialised_ = true;
  return true;
}

bool D3D11Backend::CreateDevice() {
  // The high-performance adapter when DXGI names one; a device that cannot be
  // made on it is made once more on the default hardware adapter.
  Com<IDXGIAdapter1> preferred;
  {
    Com<IDXGIFactory6> factory6;
    if (SUCCEEDED(CreateDXGIFactory2(0, __uuidof(IDXGIFactory6), reinterpret_cast<void**>(factory6.Put()))) &&
        FAILED(factory6->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, __uuidof(IDXGIAdapter1),
                                                    reinterpret_cast<void**>(preferred.Put()))))
      preferred.Reset();
  }
  const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  auto create = [&](IDXGIAdapter1* adapter) {
    if (adapter && RefuseChosenAdapter) return false;
    return SUCCEEDED(D3D11CreateDevice(adapter, adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE,
                                       nullptr, 0, &level, 1, D3D11_SDK_VERSION, device_.Put(), nullptr,
                                       context_.Put()));
  };
  if (!create(preferred.Get())) {
    const bool retry = static_cast<bool>(preferred);
    if (retry) Log(LogInfo, "d3d11: the high-performance adapter made no device; trying the default one");
    preferred.Reset();
    context_.Reset();
    device_.Reset();
    if (!retry || !create(nullptr)) {
      Log(LogError, "d3d11: no device");
      return false;
    }
  }
  DXGI_ADAPTER_DESC1 description = {};
  if (preferred) preferred->GetDesc1(&description);
  Log(LogInfo, "D3D11 adapter: %ls", preferred ? description.Description : L"default");
  // ClearView (rectangle clears) is a Direct3D 11.1 call; without it rectangles
  // are cleared by drawing.
  if (FAILED(context_->QueryInterface(__uuidof(ID3D11DeviceContext1), reinterpret_cast<void**>(context1_.Put()))))
    context1_.Reset();
  // The swap chain's factory is the one of the adapter the device runs on.
  Com<IDXGIDevice1> dxgiDevice;
  Com<IDXGIAdapter> adapter;
  if (FAILED(device_->QueryInterface(__uuidof(IDXGIDevice1), reinterpret_cast<void**>(dxgiDevice.Put()))) ||
      FAILED(dxgiDevice->GetAdapter(adapter.Put())) ||
      FAILED(adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(factory_.Put())))) {
    Log(LogError, "d3d11: no DXGI factory");
    return false;
  }
  dxgiDevice->SetMaximumFrameLatency(1);
  Com<IDXGIFactory5> factory5;
  BOOL tearing = FALSE;
  if (SUCCEEDED(factory_->QueryInterface(__uuidof(IDXGIFactory5), reinterpret_cast<void**>(factory5.Put()))) &&
      SUCCEEDED(factory5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing, sizeof tearing)))
    tearing_ = tearing != FALSE;
  return true;
}

bool D3D11Backend::CreateSwapchain(uint32_t width, uint32_t height) {
  if (!WindowTakesSwapChain(window_, "d3d11")) return false;
  DXGI_SWAP_CHAIN_DESC1 desc = {};
  desc.Width = width;
  desc.Height = height;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = SwapchainBuffers;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.Flags = tearing_ ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0;
  if (!CheckResult(factory_->CreateSwapChainForHwnd(device_.Get(), window_, &desc, nullptr, nullptr,
                                                    swapchain_.Put()),
                   "CreateSwapChainForHwnd"))
    return false;
  // The window's own full-screen switch is ours, not DXGI's.
  factory_->MakeWindowAssociation(window_, DXGI_MWA_NO_ALT_ENTER);
  chainWidth_ = width;
  chainHeight_ = height;
  Log(LogInfo, "d3d11: swap chain %ux%u", width, height);
  return true;
}

bool D3D11Backend::ResizeSwapchain(uint32_t width, uint32_t height) {
  context_->OMSetRenderTargets(0, nullptr, nullptr);
  context_->ClearState();
  context_->Flush();
  if (!CheckResult(swapchain_->ResizeBuffers(SwapchainBuffers, width, height, DXGI_FORMAT_B8G8R8A8_UNORM,
                                             tearing_ ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0),
                   "ResizeBuffers"))
    return false;
  chainWidth_ = width;
  chainHeight_ = height;
  Log(LogInfo, "d3d11: swap chain %ux%u", width, height);
  return true;
}

bool D3D11Backend::CreateFixedObjects() {
  D3D11_SAMPLER_DESC sampler = {};
  sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.MaxLOD = D3D11_FLOAT32_MAX;
  sampler.ComparisonFunc = D3D11_COMPARISON_NEVER;
  if (!CheckResult(device_->CreateSamplerState(&sampler, linearSampler_.Put()), "CreateSamplerState")) return false;
  sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
  if (!CheckResult(device_->CreateSamplerState(&sampler, pointSampler_.Put()), "CreateSamplerState")) return false;

  D3D11_RASTERIZER_DESC raster = {};
  raster.FillMode = D3D11_FILL_SOLID;
  raster.CullMode = D3D11_CULL_NONE;
  raster.DepthClipEnable = TRUE;
  raster.ScissorEnable = FALSE;
  if (!CheckResult(device_->CreateRasterizerState(&raster, passRaster_.Put()), "CreateRasterizerState"))
    return false;
  raster.ScissorEnable = TRUE;
  if (!CheckResult(device_->CreateRasterizerState(&raster, scissorRaster_.Put()), "CreateRasterizerState"))
    return false;
  D3D11_DEPTH_STENCIL_DESC depth = {};
  if (!CheckResult(device_->CreateDepthStencilState(&depth, noDepth_.Put()), "CreateDepthStencilState"))
    return false;
  D3D11_BLEND_DESC blend = {};
  blend.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  if (!CheckResult(device_->CreateBlendState(&blend, noBlend_.Put()), "CreateBlendState")) return false;

  D3D11_BUFFER_DESC constants = {};
  constants.ByteWidth = 32;
  constants.Usage = D3D11_USAGE_DYNAMIC;
  constants.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  constants.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  if (!CheckResult(device_->CreateBuffer(&constants, nullptr, passConstants_.Put()), "CreateBuffer")) return false;

  // The gamma table: 256 x 1 texels, red, green and blue each looked up
  // by its own channel. An identity ramp until the game sets one.
  for (int i = 0; i < 256; ++i) ramp_[i] = ramp_[256 + i] = ramp_[512 + i] = uint8_t(i);
  D3D11_TEXTURE2D_DESC lut = {};
  lut.Width = 256;
  lut.Height = 1;
  lut.MipLevels = lut.ArraySize = 1;
  lut.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  lut.SampleDesc.Count = 1;
  lut.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  if (!CheckResult(device_->CreateTexture2D(&lut, nullptr, lut_.Put()), "CreateTexture2D (gamma table)") ||
      !CheckResult(device_->CreateShaderResourceView(lut_.Get(), nullptr, lutView_.Put()),
                   "CreateShaderResourceView (gamma table)"))
    return false;
  lutDirty_ = true;
  return true;  // the idle query is made by the first WaitIdle
}

namespace {

// Clears of rectangles and of some colour channels: one colour, one depth,
// a triangle over the viewport that the scissor cuts to each rectangle.
constexpr const char* kClearPassHlsl = R"(
cbuffer C : register(b0) {
  float4 colour;
  float4 depth;  // x
};
float4 vs(uint id : SV_VertexID) : SV_Position {
  float2 t = float2((id << 1) & 2, id & 2);
  return float4(t * float2(2, -2) + float2(-1, 1), depth.x, 1);
}
float4 psmain() : SV_Target { return colour; }
)";

}  // namespace

bool D3D11Backend::CreatePassPair(const char* hlsl, Com<ID3D11VertexShader>& vs, Com<ID3D11PixelShader>& ps) {
  ID3DBlob* vsCode = Compile(hlsl, "vs", "vs_5_0");
  ID3DBlob* psCode = Compile(hlsl, "psmain", "ps_5_0");
  if (!vsCode || !psCode) {
    Log(LogError, "d3d11: the pass shaders do not compile");
    return false;
  }
  return CheckResult(device_->CreateVertexShader(vsCode->GetBufferPointer(), vsCode->GetBufferSize(), nullptr,
                                                 vs.Put()),
                     "CreateVertexShader") &&
         CheckResult(device_->CreatePixelShader(psCode->GetBufferPointer(), psCode->GetBufferSize(), nullptr,
                                                ps.Put()),
                     "CreatePixelShader");
}

bool D3D11Backend::CreatePassShaders() {
  return CreatePassPair(vulkan::BlitPassHlsl, blitVs_, blitPs_) && CreatePassPair(kClearPassHlsl, clearVs_, clearPs_);
}

ID3DBlob* D3D11Backend::Compile(const std::string& hlsl, const char* entry, const char* profile, uint64_t* keyOut) {
  // Equal text for another entry or profile is another key.
  uint64_t key = Hash64(profile, std::strlen(profile), HashSeed);
  key = Hash64(entry, std::strlen(entry), key);
  key = Hash64(hlsl.data(), hlsl.size(), key);
  if (keyOut) *keyOut = key;
  auto found = compiled_.find(key);
  if (found != compiled_.end()) return found->second.Get();
  ++Perf().shaders;
  ScopedPerfTimer timer(&Perf().compile, PerfEnabled());
  Com<ID3DBlob>& slot = compiled_[key];
  Com<ID3DBlob> errors;
  NoteWorkOutsideHolds();  // never while guest memory is held
  const HRESULT hr = D3DCompile(hlsl.data(), hlsl.size(), nullptr, nullptr, nullptr, entry, profile,
                                D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, slot.Put(), errors.Put());
  if (FAILED(hr)) {
    slot.Reset();
    // Once per text: the failure stays in the cache, so its draws skip quietly.
    Log(LogError, "d3d11: %s compile failed: %s", profile,
        errors && errors->GetBufferSize() ? static_cast<const char*>(errors->GetBufferPointer()) : "?");
    Log(LogError, "%s", hlsl.c_str());
  }
  return slot.Get();
}

}  // namespace gpu

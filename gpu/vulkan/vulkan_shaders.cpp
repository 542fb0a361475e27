// Draw shaders: HLSL to SPIR-V with a memory cache keyed by profile, entry
// and text, the shader-source cache that spares known draw states their HLSL,
// and the background worker that compiles shaders and makes pipelines while
// the frame goes on (async_shaders): a draw whose shader or pipeline is not
// ready is skipped until the worker's result has been taken in.
//
// The worker makes a pipeline before the compiles queued so far, so that a
// draw whose shaders are in waits for its own pipeline only, and new
// pipelines come in as their shaders do rather than all at once after the
// last compile. A frame takes in a few new pipelines only: a driver may
// finish a pipeline's compile at its first draw (lavapipe compiles its
// shader variants with LLVM then, on the queue's thread), and dozens of
// first draws in one frame stall that frame by their sum.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <cstring>

#include "gpu/hash64.h"
#include "gpu/perf_stats.h"
#include "gpu/shaders/hlsl_to_spirv.h"
#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

namespace {

// New pipelines a frame takes in from the worker.
constexpr uint32_t kNewPipelinesPerFrame = 2;

uint64_t ShaderKey(const std::string& source, const char* entry, const char* profile) {
  uint64_t key = Hash64(profile, std::strlen(profile), HashSeed);
  key = Hash64(entry, std::strlen(entry), key);
  return Hash64(source.data(), source.size(), key);
}

// The compile itself, on whichever thread: null (and the failure logged with
// the whole text) when the text does not compile.
std::unique_ptr<VulkanBackend::Spirv> CompileSpirv(const std::string& source, const char* entry,
                                                   const char* profile) {
  ID3DBlob* blob = nullptr;
  std::string error;
  NoteWorkOutsideHolds();  // never while guest memory is held
  CompileHlslToSpirv(blob, source, entry, profile, error);
  if (!blob) {
    Log(LogError, "vulkan: %s compile failed: %s", profile, error.c_str());
    Log(LogError, "%s", source.c_str());
    return nullptr;
  }
  auto spirv = std::make_unique<VulkanBackend::Spirv>((blob->GetBufferSize() + 3) / 4);
  std::memcpy(spirv->data(), blob->GetBufferPointer(), blob->GetBufferSize());
  blob->Release();
  return spirv;
}

}  // namespace

const VulkanBackend::Spirv* VulkanBackend::Compile(const std::string& source, const char* entry,
                                                   const char* profile, uint64_t* key) {
  *key = ShaderKey(source, entry, profile);
  auto found = shaderBlobs_.find(*key);
  if (found != shaderBlobs_.end()) return found->second.get();
  ++Perf().shaders;
  ScopedPerfTimer timer(&Perf().compile, PerfEnabled());
  auto& slot = shaderBlobs_[*key];
  slot = CompileSpirv(source, entry, profile);
  return slot.get();
}

const VulkanBackend::Spirv* VulkanBackend::ShaderFor(uint64_t stateKey, const std::function<std::string()>& generate,
                                                     const char* profile, bool background, uint64_t& shaderKey) {
  auto known = shaderSources_.find(stateKey);
  if (known != shaderSources_.end()) {
    shaderKey = known->second;
    auto blob = shaderBlobs_.find(shaderKey);
    if (blob != shaderBlobs_.end()) return blob->second.get();
    // Still with the worker: a draw that may not wait for it (one the game
    // counts pixels of) compiles it here, and the worker's copy is dropped.
    if (background) return nullptr;
    shaderSources_.erase(known);
  }
  const std::string text = generate();
  if (!background) {
    const Spirv* spirv = Compile(text, "main", profile, &shaderKey);
    shaderSources_[stateKey] = shaderKey;
    return spirv;
  }
  shaderKey = ShaderKey(text, "main", profile);
  shaderSources_[stateKey] = shaderKey;
  auto blob = shaderBlobs_.find(shaderKey);
  if (blob != shaderBlobs_.end()) return blob->second.get();
  if (pendingShaders_.insert(shaderKey).second) {
    ++Perf().shaders;
    const uint64_t key = shaderKey;
    PostWork([text, profile, key] {
      WorkResult result;
      result.key = key;
      result.spirv = CompileSpirv(text, "main", profile);
      return result;
    }, false);
  }
  return nullptr;
}

void VulkanBackend::PostWork(std::function<WorkResult()> job, bool pipeline) {
  std::lock_guard<std::mutex> lock(workMutex_);
  if (!worker_.joinable()) {
    workerStop_ = false;
    worker_ = std::thread([this] {
      std::unique_lock<std::mutex> guard(workMutex_);
      for (;;) {
        workReady_.wait(guard, [this] { return workerStop_ || !work_.empty() || !pipelineWork_.empty(); });
        auto& queue = pipelineWork_.empty() ? work_ : pipelineWork_;
        if (queue.empty()) return;  // stopping, and nothing left to do
        auto next = std::move(queue.front());
        queue.pop_front();
        guard.unlock();
        WorkResult result = next();
        guard.lock();
        finished_.push_back(std::move(result));
        --workInFlight_;
        workReady_.notify_all();
      }
    });
  }
  (pipeline ? pipelineWork_ : work_).push_back(std::move(job));
  ++workInFlight_;
  workReady_.notify_all();
}

void VulkanBackend::TakeFinishedWork(bool all) {
  std::vector<WorkResult> done;
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    done.swap(finished_);
  }
  for (WorkResult& result : done) {
    if (result.pipeline) {
      madePipelines_.push_back(std::move(result));
    } else {
      // A shader compiled here meanwhile stays: draws may hold it.
      auto& slot = shaderBlobs_[result.key];
      if (!slot) slot = std::move(result.spirv);
      pendingShaders_.erase(result.key);
    }
  }
  if (shareFrame_ != presentCount_) {
    shareFrame_ = presentCount_;
    shareTaken_ = 0;
  }
  while (!madePipelines_.empty() && (all || shareTaken_ < kNewPipelinesPerFrame)) {
    const WorkResult& result = madePipelines_.front();
    // A pipeline made here meanwhile stays: recorded draws use it.
    VkPipeline& slot = drawPipelines_[result.key];
    if (!slot) slot = result.made;
    else if (result.made) vkDestroyPipeline(device_, result.made, nullptr);
    pendingPipelines_.erase(result.key);
    madePipelines_.pop_front();
    ++shareTaken_;
  }
}

void VulkanBackend::WaitForWorker() {
  std::unique_lock<std::mutex> lock(workMutex_);
  workReady_.wait(lock, [this] { return workInFlight_ == 0; });
}

void VulkanBackend::FinishBackgroundWork() {
  WaitForWorker();
  TakeFinishedWork(true);
}

void VulkanBackend::DestroyDrawResources() {
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(workMutex_);
      workerStop_ = true;
    }
    workReady_.notify_all();
    worker_.join();
    TakeFinishedWork(true);
  }
  for (auto& [key, pipeline] : drawPipelines_) {
    if (pipeline) vkDestroyPipeline(device_, pipeline, nullptr);
  }
  drawPipelines_.clear();
  for (auto& [key, sampler] : samplers_) {
    if (sampler) vkDestroySampler(device_, sampler, nullptr);
  }
  samplers_.clear();
  for (auto& [key, entry] : textures_) DestroyImage(entry.image);
  textures_.clear();
  spriteModules_[0] = spriteModules_[1] = VK_NULL_HANDLE;  // owned by the module cache
}

}  // namespace gpu

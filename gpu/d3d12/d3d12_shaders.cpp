// Shader compilation through the memory cache, the disk cache and the
// compiler, at once or on a worker; and the worker pool that runs the
// asynchronous compiles and pipeline creations.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cstring>

#include "gpu/d3d12/frame_rings.h"
#include "gpu/d3d12/shader_cache_file.h"
#include "gpu/guest_memory.h"
#include "gpu/perf_stats.h"
#include "host/log.h"
#include "gpu/graphics_settings.h"

namespace gpu {

namespace {

CountedLog refusedFileLog;

// D3DCompile with the renderer's fixed options; the message text (or "?")
// comes back on failure.
ComRef<ID3DBlob> CompileText(const std::string& source, const std::string& entry, const std::string& profile,
                             std::string& message) {
  ComRef<ID3DBlob> blob, errors;
  NoteWorkOutsideHolds();  // never while guest memory is held
  const HRESULT result = D3DCompile(source.data(), source.size(), nullptr, nullptr, nullptr, entry.c_str(),
                                    profile.c_str(), 0, 0, &blob, &errors);
  if (SUCCEEDED(result) && blob) return blob;
  message = errors && errors->GetBufferSize()
                ? std::string(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize())
                : std::string("?");
  while (!message.empty() && (message.back() == '\0' || message.back() == '\n')) message.pop_back();
  return nullptr;
}

void WriteCacheFile(const std::filesystem::path& path, ID3DBlob* blob) {
  if (!WriteShaderCacheFile(path, blob->GetBufferPointer(), blob->GetBufferSize())) {
    static std::atomic<uint32_t> messages{0};
    if (messages.fetch_add(1) < 4) Log(LogInfo, "d3d12: shader cache file %s not written", path.string().c_str());
  }
}

}  // namespace

std::filesystem::path D3D12Backend::ShaderCachePath(uint64_t key) const { return ShaderCachePathIn(cacheFolder_, key); }

bool D3D12Backend::UseAsync() const {
  const bool on = asyncOverride_ >= 0 ? asyncOverride_ != 0 : AsyncShaders;
  // A capture's frame holds every draw: its shaders are compiled at once.
  return on && !workersFailed_ && !capture_.file;
}

ID3DBlob* D3D12Backend::Compile(const std::string& source, const char* entry, const char* profile, uint64_t& key,
                                bool asyncAllowed) {
  key = ShaderCompileKey(source, entry, profile);
  auto found = shaders_.find(key);
  // A shader still with a worker is compiled here when the caller may not wait.
  if (found != shaders_.end() && (found->second || asyncAllowed || !pending_.count(key))) return found->second.Get();
  // A shader with a worker is the worker's until it is drained, even once the
  // worker has written its cache file: read from there, it would count as a
  // disk shader, whose pipelines are made at once.
  if (asyncAllowed && UseAsync() && pending_.count(key)) return nullptr;

  // A file the device refused in this run is not read again, deleted or not.
  std::vector<uint8_t> bytes;
  const std::filesystem::path path = ShaderCachePath(key);
  const CacheRead read = refusedFiles_.count(key) ? CacheRead::Missing : ReadShaderCacheFile(path, bytes);
  if (read == CacheRead::Valid) {
    ComRef<ID3DBlob> blob;
    if (SUCCEEDED(D3DCreateBlob(bytes.size(), &blob))) {
      std::memcpy(blob->GetBufferPointer(), bytes.data(), bytes.size());
      ++stats_.fromDisk;
      fromDisk_.insert(key);
      return (shaders_[key] = blob).Get();
    }
  } else if (read == CacheRead::Damaged) {
    static std::atomic<uint32_t> messages{0};
    if (messages.fetch_add(1) < 8)
      Log(LogInfo, "d3d12: shader cache file %s is damaged; compiling again", path.filename().string().c_str());
  }

  if (asyncAllowed && UseAsync()) {
    if (pending_.insert(key).second) {
      fresh_.insert(key);
      PostJob([this, key, path, source = source, entryName = std::string(entry), profileName = std::string(profile)] {
        std::string message;
        ComRef<ID3DBlob> blob = CompileText(source, entryName, profileName, message);
        if (blob) {
          WriteCacheFile(path, blob.Get());
        } else {
          Log(LogError, "d3d12: %s compile failed: %s", profileName.c_str(), message.c_str());
        }
        Finished entry;
        entry.key = key;
        entry.blob = blob;
        std::lock_guard<std::mutex> lock(poolMutex_);
        finished_.push_back(std::move(entry));
        finishedFlag_.exchange(1);
      });
    }
    // Without workers the job ran at once; its result is waiting.
    if (workers_.empty()) DrainFinished();
    found = shaders_.find(key);
    return found != shaders_.end() ? found->second.Get() : nullptr;
  }

  ScopedPerfTimer timer(&Perf().compile, PerfEnabled());
  ++Perf().shaders;
  fresh_.insert(key);
  const int64_t start = NowNs();
  std::string message;
  ComRef<ID3DBlob> blob = CompileText(source, entry, profile, message);
  stats_.compileMs += ElapsedMs(start);
  ++stats_.compiled;
  if (!blob) {
    Log(LogError, "d3d12: %s compile failed: %s", profile, message.c_str());
    Log(LogError, "%s", source.c_str());
    shaders_[key] = nullptr;
    return nullptr;
  }
  WriteCacheFile(path, blob.Get());
  return (shaders_[key] = blob).Get();
}

void D3D12Backend::DropDiskShader(uint64_t key) {
  if (!fromDisk_.erase(key)) return;
  refusedFiles_.insert(key);
  const bool removed = RemoveShaderCacheFile(ShaderCachePath(key));
  GPU_COUNTED_LOG(refusedFileLog, LogInfo, "d3d12: the device refused shader cache file %s%s; compiling again",
                  ShaderCacheFileName(key).c_str(), removed ? "" : ", which cannot be deleted");
  shaders_.erase(key);
}

void D3D12Backend::PostJob(std::function<void()> job) {
  if (workers_.empty() && !workersFailed_) {
    const uint32_t count = d3d12::WorkerCount(std::thread::hardware_concurrency());
    try {
      for (uint32_t i = 0; i < count; ++i) workers_.emplace_back([this] { WorkerMain(); });
    } catch (const std::exception&) {
      // With no worker at all the jobs run here; started ones keep serving.
      if (workers_.empty()) {
        workersFailed_ = true;
        Log(LogError, "d3d12: no worker thread could be started; compiling on the render thread");
      }
    }
  }
  ++stats_.jobs;
  if (workers_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    jobs_.push_back(std::move(job));
  }
  poolWake_.notify_one();
}

void D3D12Backend::WorkerMain() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(poolMutex_);
      poolWake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void D3D12Backend::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    stop_ = 1;
  }
  poolWake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  std::lock_guard<std::mutex> lock(poolMutex_);
  jobs_.clear();
}

void D3D12Backend::DrainFinished() {
  if (!finishedFlag_.load()) return;
  std::vector<Finished> results;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    results.swap(finished_);
    finishedFlag_.exchange(0);
  }
  for (Finished& result : results) {
    // What was made here meanwhile stays: recorded command lists use it.
    if (result.isPipeline) {
      ComRef<ID3D12PipelineState>& slot = pipelines_[result.key];
      if (!slot) slot = result.pipeline;
    } else {
      ComRef<ID3DBlob>& slot = shaders_[result.key];
      if (!slot) slot = result.blob;
    }
    pending_.erase(result.key);
  }
}

}  // namespace gpu

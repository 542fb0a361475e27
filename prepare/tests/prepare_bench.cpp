// Preparation wall time of a synthetic build: many translated sources, the
// stand-in compiler doing a fixed amount of work per source, compiled with
// one worker and with the machine's limit. Prints "name: value unit" lines.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "prepare/build.h"
#include "prepare/child_process.h"
#include "prepare/compile.h"
#include "prepare/preconditions.h"
#include "prepare/progress.h"
#include "prepare/tests/build_fixture.h"

using namespace prepare_test;

namespace {

constexpr int Sources = 31;  // partitions; x86_func_mapping makes 32

double Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void RemoveObjects(const std::filesystem::path& work) {
  for (const auto& entry : std::filesystem::directory_iterator(work))
    if (entry.path().extension() == ".obj") std::filesystem::remove(entry.path());
}

// The compile stage alone, from no objects, with the given limit.
double TimeCompile(Install& install, std::vector<ImageToBuild>& build, uint32_t limit) {
  RemoveObjects(install.work());
  ResetProgress();
  ChildJob child_job;
  child_job.job = CreateBuildJobObject();
  child_job.log = OpenCompileLogForChildren(install.compile_log());
  std::vector<CompileJob> jobs = CollectCompileJobs(build);
  const auto start = std::chrono::steady_clock::now();
  if (!CompileSourcesWithLimit(jobs, child_job, limit)) std::fprintf(stderr, "compile failed\n");
  return Milliseconds(start);
}

}  // namespace

int main() {
  // About one second of compiler work per source (4 KB sources), as clang
  // spends on a translated source of a few thousand lines; starting a
  // process costs a good part of that under Wine.
  Install install("bench", Sources, "quarlex.source_bytes=4096\nclang.work_us_per_kb=200000\n");
  std::vector<ImageToBuild> build = install.Decide();
  if (build.size() != 1 || !CheckPreparationPreconditions(build).empty()) {
    std::fprintf(stderr, "bench: the synthetic install is not usable\n");
    return 1;
  }
  // The whole preparation once at the machine's limit: translate, compile, link.
  const auto start = std::chrono::steady_clock::now();
  if (!BuildGameCode(build)) {
    std::fprintf(stderr, "bench: the build failed\n");
    return 1;
  }
  const double whole = Milliseconds(start);

  const uint32_t limit = MachineCompileLimit();
  const double one = TimeCompile(install, build, 1);
  const double all = TimeCompile(install, build, limit);
  std::printf("prepare_sources: %d files\n", Sources + 1);
  std::printf("prepare_build_all_cores: %.0f ms\n", whole);
  std::printf("prepare_compile_1_worker: %.0f ms\n", one);
  std::printf("prepare_compile_all_cores: %.0f ms\n", all);
  std::printf("prepare_compile_workers: %u workers\n", limit);
  std::printf("prepare_compile_speedup: %.2f x\n", one / all);
  return 0;
}

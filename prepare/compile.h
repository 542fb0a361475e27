#pragma once
// The compile stage: which translated sources need compiling (the
// incremental rule) and compiling them with many clang processes at once,
// largest first.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "prepare/child_process.h"
#include "prepare/images.h"

struct CompileJob {
  std::filesystem::path source;
  std::filesystem::path object;
  std::uint64_t size = 0;  // all bits set when the size could not be read
};

// The base names of an image's sources: x86_func_mapping, then x86_xalt.<i>.
std::vector<std::wstring> SourceBaseNames(std::uint64_t partitions);

std::vector<CompileJob> CollectCompileJobs(const std::vector<ImageToBuild>& images);

// The compile limit of this machine now: free memory and processors.
std::uint32_t MachineCompileLimit();

bool CompileSourcesInParallel(std::vector<CompileJob>& jobs, const ChildJob& child_job);
// The same with a given limit; the bench compares one worker with all.
bool CompileSourcesWithLimit(std::vector<CompileJob>& jobs, const ChildJob& child_job, std::uint32_t limit);

// The compiler's command line for one job.
std::wstring MakeCompileCommandLine(const CompileJob& job);

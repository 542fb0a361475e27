#pragma once
// Starting the build's tools: every child in one job object (so none can
// outlive a stop or the host), below normal priority, without a window, with
// its output appended to compile.log.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "prepare/images.h"

struct ChildJob {
  HANDLE job = nullptr;               // kill-on-close job object
  HANDLE log = INVALID_HANDLE_VALUE;  // compile.log, append-only and inheritable

  ChildJob() = default;
  ChildJob(const ChildJob&) = delete;
  ChildJob& operator=(const ChildJob&) = delete;
  // Closing the job ends every child that still runs.
  ~ChildJob();
};

// The job object of a build: its only limit kills every process in it when
// the last handle closes. Null when it cannot be made.
HANDLE CreateBuildJobObject();

// compile.log from empty, append access only, inheritable.
HANDLE OpenCompileLogForChildren(const std::filesystem::path& path);

// The path between double quotes, escaped by the Windows rules.
std::wstring QuoteArgument(const std::filesystem::path& path);

// Starts a tool inside the job; the caller owns (and closes) the returned
// handle. Null when the tool cannot be started or cannot be put into the job
// (a child outside the job could outlive a stop; it is killed again at once).
HANDLE StartProcessInJob(const ChildJob& child_job, std::wstring command_line,
                         const std::filesystem::path& current_folder);

std::uint64_t GetImagePartitionCount(const GameImageInfo& image);

#include "prepare/child_process.h"

#include <fstream>
#include <iterator>

#include "host/log.h"
#include "prepare/command_line.h"
#include "prepare/image_config.h"

ChildJob::~ChildJob() {
  if (job) CloseHandle(job);
  if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
}

HANDLE CreateBuildJobObject() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

HANDLE OpenCompileLogForChildren(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  // Append access alone: every write of every child lands at the end, so
  // children writing at the same time never overwrite each other.
  return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring QuoteArgument(const std::filesystem::path& path) { return QuoteCommandLineArgument(path.native()); }

HANDLE StartProcessInJob(const ChildJob& child_job, std::wstring command_line,
                         const std::filesystem::path& current_folder) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = child_job.log;
  startup.hStdError = child_job.log;
  PROCESS_INFORMATION process = {};
  const DWORD flags = CREATE_SUSPENDED | BELOW_NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW;
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, current_folder.c_str(),
                      &startup, &process)) {
    const DWORD error = GetLastError();
    Log(LogError, "game code: could not start %ls (%lu)", command_line.c_str(), error);
    return nullptr;
  }
  // The child runs its first instruction only once it is in the job, so
  // everything it starts belongs to the job too.
  if (!child_job.job || !AssignProcessToJobObject(child_job.job, process.hProcess)) {
    const DWORD error = child_job.job ? GetLastError() : ERROR_INVALID_HANDLE;
    Log(LogError, "game code: could not put %ls into the build's job (%lu)", command_line.c_str(), error);
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return nullptr;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  return process.hProcess;
}

std::uint64_t GetImagePartitionCount(const GameImageInfo& image) {
  // Read through the wide path, so a configuration path outside the ANSI code
  // page still reads.
  if (image.config_path.empty()) return 0;
  std::ifstream in(std::filesystem::path(image.config_path), std::ios::binary);
  if (!in) return 0;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<ImageConfigKeys> keys = ParseImageConfigText(text);
  return keys ? PartitionCountOf(*keys) : 0;
}

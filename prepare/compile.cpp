/*
 * Finds the translated sources whose object files are out of date and runs clang on them, several
 * processes at a time. CollectCompileJobs turns file times into a job list.
 * CompileSourcesWithLimit sorts that list, keeps the free slots filled and handles one compiler
 * exit per pass until nothing is left. It publishes its counters through PreparationProgress and
 * polls the cancel flag there. A failed start, wait, compile or rename terminates the whole job
 * object and ends the stage with false.
 */
#include "prepare/compile.h"

#include <windows.h>

#include <algorithm>

#include "host/log.h"
#include "prepare/decisions.h"
#include "prepare/progress.h"

namespace {

// Kills the compilers but closes none of their handles, so the caller still has to run
// close_running and return false.
void Fail(const ChildJob& child_job, const std::wstring& text) {
  PreparationProgress.text = text;
  Log(LogError, "Game code: %ls", text.c_str());
  TerminateJobObject(child_job.job, 1);
}

// An unreadable time loses in std::max, so a dependency that cannot be read does not make objects
// stale.
int64_t TimeOrSmallest(const std::filesystem::path& path) {
  int64_t time = 0;
  return ReadWriteTime(path, time) ? time : UnreadableTime;
}

// The newest time in a folder tree, every entry at every depth. A folder that
// cannot be opened adds nothing; an error part-way ends the walk with what
// was seen, which at worst compiles less than a full rebuild would.
int64_t NewestTimeInTree(const std::filesystem::path& folder) {
  int64_t newest = UnreadableTime;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator walk(folder, std::filesystem::directory_options::skip_permission_denied,
                                                      ec);
  if (ec) return newest;
  for (auto it = walk; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Subfolders count with their own write time, which NTFS advances when an entry is added or
    // removed.
    newest = std::max(newest, TimeOrSmallest(it->path()));
  }
  return newest;
}

// Base names repeat from image to image, so the work folder's name is put in front to tell them
// apart.
std::wstring DisplayName(const CompileJob& job) {
  return job.source.parent_path().filename().wstring() + L"\\" + job.source.filename().wstring();
}

}  // namespace

std::vector<std::wstring> SourceBaseNames(std::uint64_t partitions) {
  std::vector<std::wstring> names;
  names.push_back(L"x86_func_mapping");
  for (std::uint64_t i = 0; i < partitions; ++i) names.push_back(L"x86_xalt." + std::to_wstring(i));
  return names;
}

std::vector<CompileJob> CollectCompileJobs(const std::vector<ImageToBuild>& images) {
  std::vector<CompileJob> jobs;
  const std::filesystem::path compiler = GetCompilerFolder();
  // Shared by all images: a newer clang.exe or bundled header makes every older object stale. The
  // tree is walked once, before the loop.
  const int64_t tools_time = std::max(TimeOrSmallest(compiler / "clang.exe"), NewestTimeInTree(compiler / "include"));
  for (const ImageToBuild& entry : images) {
    const std::filesystem::path work = GetWorkFolder(*entry.image);
    // This header lies in the image's own work folder, so a new one makes only that image's
    // objects stale.
    const int64_t newest = std::max(tools_time, TimeOrSmallest(work / "x86_xalt_shared.h"));
    for (const std::wstring& base : SourceBaseNames(GetImagePartitionCount(*entry.image))) {
      // A size that cannot be read stays UINT64_MAX, which sorts the job to the front.
      CompileJob job{work / (base + L".cpp"), work / (base + L".obj"), UINT64_MAX};
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(job.source, ec);
      if (!ec) job.size = size;
      if (IsObjectCurrent(TimeOrSmallest(job.object), newest, TimeOrSmallest(job.source))) continue;
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

std::uint32_t MachineCompileLimit() {
  MEMORYSTATUSEX memory = {};
  memory.dwLength = sizeof memory;
  // A failed query counts as no free memory, which ComputeCompileLimit turns into one compiler.
  const uint64_t available = GlobalMemoryStatusEx(&memory) ? memory.ullAvailPhys : 0;
  return ComputeCompileLimit(available, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

std::wstring MakeCompileCommandLine(const CompileJob& job) {
  const std::filesystem::path compiler = GetCompilerFolder();
  // Source and object are bare names, so the process must start in the source's folder. The output
  // gets a .tmp name that CompileSourcesWithLimit renames.
  return QuoteArgument(compiler / "clang.exe") +
         L" -target x86_64-pc-windows-msvc -fms-compatibility-version=19.40 -std=c++20 -O2 -march=x86-64-v2"
         L" -fno-strict-aliasing -DNDEBUG -DX86_GAME_CODE -nostdinc -nostdinc++ -w" +
         L" -isystem " + QuoteArgument(compiler / "include" / "freestanding") + L" -I" +
         QuoteArgument(compiler / "include") + L" -c " + job.source.filename().wstring() + L" -o " +
         job.object.filename().wstring() + L".tmp";
}

bool CompileSourcesInParallel(std::vector<CompileJob>& jobs, const ChildJob& child_job) {
  return CompileSourcesWithLimit(jobs, child_job, MachineCompileLimit());
}

bool CompileSourcesWithLimit(std::vector<CompileJob>& jobs, const ChildJob& child_job, std::uint32_t limit) {
  // Largest first, so that a long compile does not start last and run on alone: sizes 10, 40, 20
  // start as 40, 20, 10.
  std::stable_sort(jobs.begin(), jobs.end(), [](const CompileJob& a, const CompileJob& b) { return a.size > b.size; });
  Log(LogInfo, "Game code: compiling %zu files, %zu at a time", jobs.size(), size_t(limit));

  PreparationProgressRecord& progress = PreparationProgress;
  // The totals are stored before the phase changes, so a reader that sees PhaseCompiling also
  // finds them filled in.
  for (const CompileJob& job : jobs) progress.total_bytes.fetch_add(job.size);
  progress.total_files.store(uint32_t(jobs.size()));
  progress.parallel.store(uint32_t(std::min<size_t>(jobs.size(), limit)));
  progress.start_ms.store(MonotonicMs());
  progress.phase.exchange(PhaseCompiling);

  // Parallel vectors: running[i] is the process of running_jobs[i], so both grow and shrink
  // together. The pointers lead into jobs, which must not be reordered or resized from here on.
  std::vector<HANDLE> running;
  std::vector<const CompileJob*> running_jobs;
  size_t next = 0;
  // Handles of compilers still running when the call gives up; the job's
  // termination has ended them.
  auto close_running = [&] {
    for (HANDLE handle : running) CloseHandle(handle);
  };
  for (;;) {
    // Tested before the wait, which fails on zero handles; an empty job list returns true here.
    if (next == jobs.size() && running.empty()) return true;
    while (running.size() < limit && next < jobs.size()) {
      const CompileJob& job = jobs[next];
      HANDLE process = StartProcessInJob(child_job, MakeCompileCommandLine(job), job.source.parent_path());
      if (!process) {
        Fail(child_job, L"clang.exe could not be started.");
        close_running();
        return false;
      }
      running.push_back(process);
      running_jobs.push_back(&job);
      ++next;
    }
    // Wakes on any one exit. The 250 ms timeout bounds how long a cancel goes unnoticed.
    const DWORD result = WaitForMultipleObjects(DWORD(running.size()), running.data(), FALSE, 250);
    // No text is set for a stop, which is how it differs from a failure.
    if (progress.cancel.load()) {
      TerminateJobObject(child_job.job, 1);
      close_running();
      return false;
    }
    if (result == WAIT_TIMEOUT) continue;
    if (result >= WAIT_OBJECT_0 + running.size()) {
      Fail(child_job, L"Waiting on the compilers failed.");
      close_running();
      return false;
    }
    const size_t index = result - WAIT_OBJECT_0;
    const CompileJob& job = *running_jobs[index];
    // Stays 1 if the exit code cannot be read, so that counts as a failed compile.
    DWORD exit_code = 1;
    GetExitCodeProcess(running[index], &exit_code);
    // Closed and removed before the failure paths below, so close_running cannot close it twice.
    CloseHandle(running[index]);
    running.erase(running.begin() + ptrdiff_t(index));
    running_jobs.erase(running_jobs.begin() + ptrdiff_t(index));
    if (exit_code != 0) {
      Fail(child_job, L"Compiling " + DisplayName(job) + L" failed.");
      close_running();
      return false;
    }
    // The object gets its final name only after exit code 0. A killed compiler leaves just a .tmp
    // file, which CollectCompileJobs does not look at.
    const std::wstring temporary = job.object.wstring() + L".tmp";
    if (!MoveFileExW(temporary.c_str(), job.object.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
      Fail(child_job, L"Saving the compiled " + DisplayName(job) + L" failed.");
      close_running();
      return false;
    }
    progress.done_bytes.fetch_add(job.size);
    progress.done_files.fetch_add(1);
  }
}

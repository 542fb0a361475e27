/*
 * Turns game images into native libraries with child processes in one job object. BuildGameCode
 * drives the order: it removes the built markers, translates the images side by side, compiles the
 * sources that CollectCompileJobs gathers, then links image by image. Each step returns false to
 * end the build, and failures here leave their message in PreparationProgress.text, while a stop
 * by the player sets none. An image's marker is written only after its link succeeds, so an
 * interrupted build leaves that image unmarked.
 */
#include "prepare/build.h"

#include <windows.h>

#include <fstream>

#include "host/log.h"
#include "prepare/child_process.h"
#include "prepare/compile.h"
#include "prepare/progress.h"

namespace {

// The exit code Windows gives a process whose loader could not find a DLL it imports; Translate
// checks for it to give a more useful message.
constexpr DWORD StatusDllNotFound = 0xC0000135;

// A later call replaces the text of an earlier one, so when several translators fail, the last one
// in image order is shown while the log keeps them all.
void SetFailure(const std::wstring& text) {
  PreparationProgress.text = text;
  Log(LogError, "Game code: %ls", text.c_str());
}

// Widens char by char without decoding, so it suits ASCII text only.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Waits for the processes, waking every 250 ms to see whether the player
// stopped the build. False when stopped (the job is terminated then).
bool WaitUnlessStopped(const ChildJob& child_job, const std::vector<HANDLE>& processes) {
  for (;;) {
    // TRUE waits for all the processes together: a translator that fails early is reported only
    // once the others have ended too.
    const DWORD result = WaitForMultipleObjects(DWORD(processes.size()), processes.data(), TRUE, 250);
    if (result != WAIT_TIMEOUT) return true;
    if (PreparationProgress.cancel.load()) {
      TerminateJobObject(child_job.job, 1);
      return false;
    }
  }
}

// Closes the handle as well, so the caller must not use it again. The code starts at 1 so that an
// exit code that cannot be read counts as a failure.
DWORD TakeExitCode(HANDLE process) {
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

// Runs one translator per image at the same time. Handles are pushed in image order, so
// translators[i] belongs to images[i] when a failure is named.
bool Translate(const std::vector<ImageToBuild>& images, const ChildJob& child_job) {
  std::vector<HANDLE> translators;
  auto close_all = [&] {
    for (HANDLE handle : translators) CloseHandle(handle);
  };
  for (const ImageToBuild& entry : images) {
    const std::filesystem::path work = GetWorkFolder(*entry.image);
    {
      // The inner scope closes the stream, which flushes the copy to disk before the translator
      // starts reading it.
      std::ofstream copy(work / entry.image->xbe_file, std::ios::binary | std::ios::trunc);
      copy.write(reinterpret_cast<const char*>(entry.xbe.data()), std::streamsize(entry.xbe.size()));
    }
    HANDLE process = StartProcessInJob(child_job, MakeTranslatorCommandLine(*entry.image), work);
    if (!process) {
      SetFailure(L"quarlex.exe could not be started.");
      close_all();
      return false;
    }
    translators.push_back(process);
  }
  if (!WaitUnlessStopped(child_job, translators)) {
    close_all();
    return false;
  }
  bool ok = true;
  // Goes on after a failure, because TakeExitCode must still close the remaining handles.
  for (size_t i = 0; i < translators.size(); ++i) {
    const DWORD code = TakeExitCode(translators[i]);
    if (code == 0) continue;
    ok = false;
    if (code == StatusDllNotFound)
      SetFailure(
          L"quarlex.exe needs msvcp140.dll and vcruntime140.dll beside it in the compiler folder. Extract the whole "
          L"release again, then start the game.");
    else
      SetFailure(L"Translating " + Widen(images[i].image->xbe_file) + L" failed.");
  }
  return ok;
}

bool Link(const ImageToBuild& entry, const ChildJob& child_job) {
  const GameImageInfo& image = *entry.image;
  const std::filesystem::path library = GetGameCodeDllPath(image);
  // Taken before the linker starts, to tell afterwards whether a failed link touched the library.
  int64_t library_time_before = 0;
  const bool library_existed = ReadWriteTime(library, library_time_before);
  HANDLE process = StartProcessInJob(child_job, MakeLinkCommandLine(image), GetWorkFolder(image));
  if (!process) {
    SetFailure(L"lld-link.exe could not be started.");
    return false;
  }
  if (!WaitUnlessStopped(child_job, {process})) {
    CloseHandle(process);
    return false;
  }
  if (TakeExitCode(process) != 0) {
    // A linker that wrote part of the library before it failed must not
    // leave it behind: with no stamp, a library newer than the executable
    // can pass for the known release's. One it never touched (held open by
    // a running game) stays.
    int64_t library_time_after = 0;
    if (ReadWriteTime(library, library_time_after) && (!library_existed || library_time_after != library_time_before)) {
      std::error_code ec;
      std::filesystem::remove(library, ec);
    }
    // A running game holds its library open, so the linker cannot replace it.
    SetFailure(L"Linking " + library.filename().wstring() + L" failed." +
               L" If the game is already running, close it, then start it again.");
    return false;
  }
  // Written last, after exit code 0, because the marker is what declares the image built.
  std::ofstream stamp(GetBuiltMarkerPath(image), std::ios::trunc);
  stamp << entry.stamp << '\n';
  return true;
}

}  // namespace

std::wstring MakeTranslatorCommandLine(const GameImageInfo& image) {
  const std::filesystem::path compiler = GetCompilerFolder();
  const std::filesystem::path work = GetWorkFolder(image);
  return QuoteArgument(compiler / "quarlex.exe") + L" " + QuoteArgument(image.config_path) + L" " +
         QuoteArgument(work / image.xbe_file) + L" " + QuoteArgument(work) + L" --xdk " +
         QuoteArgument(compiler / "xdk");
}

std::wstring MakeLinkCommandLine(const GameImageInfo& image) {
  const std::filesystem::path compiler = GetCompilerFolder();
  std::wstring line = QuoteArgument(compiler / "lld-link.exe") +
                      L" /dll /noentry /nodefaultlib /machine:x64 /opt:noicf /def:exports.def /implib:code.lib /out:" +
                      QuoteArgument(GetGameCodeDllPath(image)) + L" " +
                      QuoteArgument(compiler / (image.code_name + L".lib")) + L" x86_func_mapping.obj";
  // The object names follow the partition count: 3 adds x86_xalt.0.obj to x86_xalt.2.obj. They are
  // relative, like exports.def, and rely on the work folder Link passes when it starts the
  // process.
  const std::uint64_t partitions = GetImagePartitionCount(image);
  for (std::uint64_t i = 0; i < partitions; ++i) line += L" x86_xalt." + std::to_wstring(i) + L".obj";
  return line;
}

bool BuildGameCode(const std::vector<ImageToBuild>& images) {
  // Nothing may escape into the worker thread's entry; an allocation failure
  // ends the build as a failure.
  try {
    ChildJob child_job;
    child_job.job = CreateBuildJobObject();
    child_job.log = OpenCompileLogForChildren(GetCompileLogPath());

    std::error_code ec;
    std::filesystem::create_directories(GetBuildFolder(), ec);
    // From here on no image counts as built until its new stamp is written.
    for (const ImageToBuild& entry : images) std::filesystem::remove(GetBuiltMarkerPath(*entry.image), ec);

    if (!Translate(images, child_job)) return false;
    std::vector<CompileJob> jobs = CollectCompileJobs(images);
    if (!CompileSourcesInParallel(jobs, child_job)) return false;
    PreparationProgress.phase.exchange(PhaseLinking);
    for (const ImageToBuild& entry : images)
      if (!Link(entry, child_job)) return false;
    return true;
  } catch (const std::exception& error) {
    Log(LogError, "Game code: the build stopped: %s", error.what());
    // Keeps a more specific message if a step has already set one.
    if (PreparationProgress.text.empty()) PreparationProgress.text = L"The build ran out of memory.";
    return false;
  }
}

#pragma once
// Leaving the process, and a title's reboot into another image (or itself)
// carried over to the host: the launch data page goes to launch.bin, a new
// instance of the executable is started and takes the window over. Also the
// kept display (display.bin) and the kept surface's guest address.
#include <cstdint>
#include <cstdio>
#include <string>

namespace kernel {

// Waits for the other threads' holds (EndHold), flushes the log and standard
// output, closes the sound device, then ends the process at once with `code`
// (a crash's status instead once a crash was reported: BeginCrashReport)
// from its Windows side (TerminateProcess on itself), its other threads left
// where they are. Leaving through the C
// library's exit instead, a process under Wine first detaches every DLL
// (the sound driver's tears down its connection while the other threads are
// being ended) and then runs its host libraries' exit work (Mesa's,
// LLVM's), and the wineserver kills a process still there half a second
// after its last thread ended: on a busy machine a clean end read as killed
// (137) or as a crash (139).
[[noreturn]] void EndProcess(int code);
// Logs "Exit (code)" (not after a crash) and ends the process with EndProcess.
[[noreturn]] void ExitProcessWithCode(int code);
// True once a thread has begun to end the process.
bool EndBegun();

// Held around work inside the system's own libraries that the end must not
// cut short (a renderer starting: Vulkan and driver set-up). The end waits
// for every hold of the other threads to be let go, within a bound, before
// it logs "Exit" and ends the process. A thread that takes a hold once the
// end has begun, or lets one go after it, stays where it is until the
// process has gone, so that it starts nothing more.
class EndHold {
 public:
  EndHold();
  ~EndHold();
  EndHold(const EndHold&) = delete;
  EndHold& operator=(const EndHold&) = delete;
};

// A crash report (the crash handler's lines and minidump) on the crashing
// thread. The crashing thread lets go of its holds as its report begins: what
// it held will never finish, and the end must not wait for it. Neither a
// crash handler nor an end lets the process end while a report is being
// written (AwaitCrashReports), within the report's own bound, and an end
// that meets a crash ends with the crash's status, never as a clean end and
// never with the dump cut short.
constexpr unsigned long kCrashReportBoundMs = 180000;
// Counts a report as under way and keeps the first crash's status. True for
// the process's first crash: only its report writes a dump, so that a later
// crash never competes for its file.
bool BeginCrashReport(uint32_t status);
// Held by the thread that writes a report, for as long as it writes it; its
// end ends the report. A crash or an end on that thread does not wait for the
// report it is inside of: that one cannot finish while it waits.
class CrashReportWriter {
 public:
  CrashReportWriter();
  ~CrashReportWriter();
  CrashReportWriter(const CrashReportWriter&) = delete;
  CrashReportWriter& operator=(const CrashReportWriter&) = delete;
};
// Waits until every report under way has been written, within the report's
// bound. A report the bound cuts short is logged as such, unless `may_log` is
// false: on a stack too exhausted for the log's line (a stack overflow).
void AwaitCrashReports(bool may_log = true);

// The code name of the translated image a guest launch path names, or null.
const char* FindTranslatedImage(const std::string& launch_path);
// "Local\" + short title + "Handover-" + the process id in decimal.
std::wstring HandoverEventName(uint32_t process_id);
// Starts the new instance, waits for its hand-over, and ends this process.
[[noreturn]] void Relaunch(const char* code_name);

// The arguments without their first " --window " option.
std::wstring RemoveWindowArgument(std::wstring arguments);
// " --window left,top,right,bottom" of the game window, or "".
std::wstring AppendWindowArgument();
// The arguments of a command line: everything after its first token.
std::wstring ArgumentsOf(const std::wstring& command_line);
// The new instance's command line for an executable and this one's arguments.
std::wstring RelaunchCommandLine(const std::wstring& executable, const std::wstring& command_line,
                                 const std::wstring& window_argument);

// A host file of the relaunch (launch.bin, display.bin) by its UTF-8 path,
// opened by its wide name: the data folder may lie outside the ANSI code page.
std::FILE* OpenHostFile(const std::string& path, const wchar_t* mode);
void RemoveHostFile(const std::string& path);

// Write launch.bin (the launch data page) and display.bin (header, pixels,
// the outgoing note). False when the file could not be written whole: the
// failure is logged and no part of the file is left.
bool WriteLaunchFile(const uint8_t* page, uint32_t bytes);
bool WriteDisplayFile(uint32_t surface, uint32_t format, uint32_t size, const uint8_t* pixels, uint32_t bytes);

uint32_t SavedDataAddress();
void SetSavedDataAddress(uint32_t address);
void MarkDisplay();
void SetDisplayNote(const std::string& note);

}  // namespace kernel

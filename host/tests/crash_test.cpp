// Crash reports, minidumps and the thread dump, each from a child process
// (crash_probe) that really faults, aborts or spins in translated code.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/crash_report.h"
#include "host/tests/temp_folder.h"

namespace {

std::filesystem::path ProbeProgram() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n)).parent_path() / "crash_probe.exe";
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProbeRun {
  std::string log;
  std::vector<std::filesystem::path> dumps;
  DWORD status = 0;
};

// Runs the probe on a fresh data folder; an unhandled exception must end it
// at once (the bench turns the crash dialog off).
ProbeRun RunProbe(const TempFolder& data, const std::string& what, const wchar_t* environment = nullptr) {
  const std::wstring program = ProbeProgram().wstring();
  std::wstring command = L"\"" + program + L"\" --data \"" + data.path().wstring() + L"\" " +
                         std::wstring(what.begin(), what.end());
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION process = {};
  std::wstring block;
  if (environment) {
    for (const wchar_t* e = GetEnvironmentStringsW(); *e; e += wcslen(e) + 1) block += std::wstring(e) + L'\0';
    block += std::wstring(environment) + L'\0';
  }
  ProbeRun run;
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      environment ? block.data() : nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot start the probe: " << GetLastError();
    return run;
  }
  // Only a bound against a hang: a crash takes seconds, a busy machine more.
  if (WaitForSingleObject(process.hProcess, 270000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    ADD_FAILURE() << "the probe did not end";
  }
  GetExitCodeProcess(process.hProcess, &run.status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run.log = ReadFile(data.path() / "logs" / "varnix.log");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data.path() / "CrashDumps", ec))
    run.dumps.push_back(entry.path());
  return run;
}

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// A minidump that a debugger can open: the "MDMP" signature, more than the
// headers (thread, module and memory lists), and every stream its directory
// names inside the file: a dump cut short as it was written lacks some.
void ExpectOneMinidump(const ProbeRun& run) {
  ASSERT_EQ(run.dumps.size(), 1u) << run.log;
  const std::string dump = ReadFile(run.dumps[0]);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  EXPECT_GT(dump.size(), 64u * 1024u);
  const uint32_t streams = U32(dump, 8), directory = U32(dump, 12);
  EXPECT_GE(streams, 3u);
  EXPECT_LE(uint64_t(directory) + uint64_t(streams) * 12, dump.size());
  for (uint32_t s = 0; s < streams && directory + (s + 1) * 12 <= dump.size(); ++s) {
    const uint32_t size = U32(dump, directory + s * 12 + 4), rva = U32(dump, directory + s * 12 + 8);
    EXPECT_LE(uint64_t(rva) + size, dump.size()) << "stream " << s << " of type " << U32(dump, directory + s * 12);
  }
  const std::string name = run.dumps[0].filename().string();
  EXPECT_EQ(name.rfind("Varnix.", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("Varnix.2024.01.02_03.04.05.dmp").size()) << name;
}

// A case's name in the test's name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Each case writes one minidump, which takes Wine up to about 80 s on a
// busy machine: each runs as a test of its own, in a shard of its own.
struct GuestFault {
  const char* name;
  const char* what;
  std::vector<std::string> lines;
  std::vector<std::string> absent;
};
const GuestFault kGuestFaults[] = {
    {"GuestWrite",
     "guest-write",
     {"] error: exception C0000005 at ", " on guest thread ", "] error:   in recompiled sub_00011000\r\n",
      ", guest 60000000\r\n", "] error:   write ", "] error:   eax ", "] error:   [esp+000] 0001100C\r\n"},
     {"probe: no crash"}},
    // A wild host pointer below the guest space: the guest address wraps.
    {"GuestReadOfAHostAddress",
     "guest-read-host",
     {"] error: exception C0000005 at ", "] error:   in recompiled sub_00011040\r\n", "] error:   read 10, guest FFFF",
      "] error:   eax "},
     {"probe: no crash", "[esp+"}},
    // A recursion without end exhausts the thread's stack: the report and
    // the dump are still written.
    {"StackOverflow", "overflow", {"] error: exception C00000FD at ", " on guest thread ", "] error:   eax "},
     {"probe: no crash"}},
};

class FaultOnAGuestThread : public ::testing::TestWithParam<GuestFault> {};

TEST_P(FaultOnAGuestThread, IsReportedAndDumped) {
  const GuestFault& c = GetParam();
  TempFolder data("crash");
  const ProbeRun run = RunProbe(data, c.what);
  for (const std::string& line : c.lines) EXPECT_TRUE(Has(run.log, line)) << line << "\n" << run.log;
  for (const std::string& text : c.absent) EXPECT_FALSE(Has(run.log, text)) << text << "\n" << run.log;
  ExpectOneMinidump(run);
}
INSTANTIATE_TEST_SUITE_P(CrashReport, FaultOnAGuestThread, ::testing::ValuesIn(kGuestFaults), CaseName<GuestFault>);

struct HostFault {
  const char* name;
  const char* what;
};
const HostFault kHostFaults[] = {{"HostWrite", "host-write"}, {"Abort", "abort"}};

class HostThreadFaultOrAbort : public ::testing::TestWithParam<HostFault> {};

TEST_P(HostThreadFaultOrAbort, LeavesOnlyTheMinidump) {
  TempFolder data("crash");
  const ProbeRun run = RunProbe(data, GetParam().what);
  EXPECT_FALSE(Has(run.log, "exception ")) << run.log;
  EXPECT_FALSE(Has(run.log, "probe: no")) << run.log;
  ExpectOneMinidump(run);
}
INSTANTIATE_TEST_SUITE_P(CrashReport, HostThreadFaultOrAbort, ::testing::ValuesIn(kHostFaults), CaseName<HostFault>);

// A crash while the process is ending: the end waits for the crash report
// and the process ends with the crash's status, never as a clean end with
// its dump cut short. A thread that holds the end (a renderer starting)
// faults while the end waits for it; a thread faults and the end begins
// while its dump is written.
struct CrashInTheEnd {
  const char* name;
  const char* what;
};
const CrashInTheEnd kCrashesInTheEnd[] = {{"FaultWhileTheEndWaits", "fault-while-the-end-waits"},
                                          {"EndWhileTheDumpIsWritten", "end-while-the-dump-is-written"}};

class CrashInTheEndOfTheProcess : public ::testing::TestWithParam<CrashInTheEnd> {};

TEST_P(CrashInTheEndOfTheProcess, EndsWithTheCrashsStatusAndItsWholeDump) {
  TempFolder data("crash");
  const ProbeRun run = RunProbe(data, GetParam().what);
  EXPECT_EQ(run.status, 0xC0000005u) << run.log;
  EXPECT_TRUE(Has(run.log, "] error: end: a crash was reported; the end waits for its report (at most 180 s), then "
                           "the process ends with its status C0000005\r\n"))
      << run.log;
  EXPECT_FALSE(Has(run.log, "Exit (")) << run.log;
  EXPECT_FALSE(Has(run.log, "still under way")) << run.log;
  ExpectOneMinidump(run);
}
INSTANTIATE_TEST_SUITE_P(CrashReport, CrashInTheEndOfTheProcess, ::testing::ValuesIn(kCrashesInTheEnd),
                         CaseName<CrashInTheEnd>);

// A second crash while the first crash's dump is being written, in the
// second that dump is named after: the second crash's lines go to the log,
// and the process ends with the first crash's status only once its dump is
// whole. The second is a guest thread's fault, or an abort (which ends the
// process itself).
struct LaterCrash {
  const char* name;
  const char* what;
  std::vector<std::string> lines;
};
const LaterCrash kLaterCrashes[] = {
    {"GuestFault",
     "fault-while-the-dump-is-written",
     {"] error: exception C0000005 at ", " on guest thread ", "] error:   in recompiled sub_00011000\r\n"}},
    {"Abort", "abort-while-the-dump-is-written", {"] error: abort on thread "}},
};

class CrashWhileADumpIsWritten : public ::testing::TestWithParam<LaterCrash> {};

TEST_P(CrashWhileADumpIsWritten, LeavesTheFirstDumpWhole) {
  const LaterCrash& c = GetParam();
  TempFolder data("crash");
  const ProbeRun run = RunProbe(data, c.what);
  EXPECT_EQ(run.status, 0xC0000005u) << run.log;
  EXPECT_TRUE(Has(run.log, "] error: crash report: another crash while the first is reported; only the first one's "
                           "dump is written\r\n"))
      << run.log;
  for (const std::string& line : c.lines) EXPECT_TRUE(Has(run.log, line)) << line << "\n" << run.log;
  for (const char* text : {"Exit (", "the report did not finish", "the report was cut short", "probe: no crash"})
    EXPECT_FALSE(Has(run.log, text)) << text << "\n" << run.log;
  ExpectOneMinidump(run);
}
INSTANTIATE_TEST_SUITE_P(CrashReport, CrashWhileADumpIsWritten, ::testing::ValuesIn(kLaterCrashes),
                         CaseName<LaterCrash>);

// A report whose writer never runs: the process still ends, with the crash's
// status, once the report's bound has passed, and the log says the report
// was cut short; a thread whose stack is exhausted cannot log even that
// line, but still ends the process.
struct CutReport {
  const char* name;
  const char* what;
  DWORD status;
  bool said;
};
const CutReport kCutReports[] = {{"Fault", "fault-while-the-loader-lock-is-held", 0xC0000005, true},
                                 {"StackOverflow", "overflow-while-the-loader-lock-is-held", 0xC00000FD, false}};

class ReportCutByItsBound : public ::testing::TestWithParam<CutReport> {};

TEST_P(ReportCutByItsBound, EndsTheProcess) {
  const CutReport& c = GetParam();
  TempFolder data("crash");
  const ProbeRun run = RunProbe(data, c.what);
  EXPECT_EQ(run.status, c.status) << run.log;
  EXPECT_EQ(Has(run.log, "] error: crash report: the report did not finish within 180 s; its dump is missing or "
                         "incomplete\r\n"),
            c.said)
      << run.log;
  EXPECT_FALSE(Has(run.log, "probe: no crash")) << run.log;
  EXPECT_TRUE(run.dumps.empty()) << run.log;
}
INSTANTIATE_TEST_SUITE_P(CrashReport, ReportCutByItsBound, ::testing::ValuesIn(kCutReports), CaseName<CutReport>);

TEST(CrashReport, DumpFileNameCarriesTitleAndLocalTime) {
  SYSTEMTIME t = {};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 7;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 59;
  EXPECT_EQ(CrashDumpFileName(L"Varnix", t), L"Varnix.2024.03.07_09.05.59.dmp");
}

TEST(ThreadDump, NamesGuestThreadsAndHostThreadsInTranslatedCode) {
  TempFolder data("dump");
  const ProbeRun run = RunProbe(data, "dump", L"XBE_VERBOSE=1");
  EXPECT_TRUE(Has(run.log, "] thread ")) << run.log;
  EXPECT_TRUE(Has(run.log, "] error:   eax ")) << run.log;
  // Every one of the six samples of the spinning thread lies in its loop.
  EXPECT_TRUE(Has(run.log, " in sub_00011080 sub_00011080 sub_00011080 sub_00011080 sub_00011080 sub_00011080\r\n"))
      << run.log;
  EXPECT_TRUE(Has(run.log, "] probe: frame capture requested 1\r\n")) << run.log;
  EXPECT_TRUE(run.dumps.empty());
}

TEST(ThreadDump, WithoutVerboseOnlyAsksForAFrameCapture) {
  TempFolder data("dump");
  const ProbeRun run = RunProbe(data, "dump", L"XBE_VERBOSE=0");
  EXPECT_FALSE(Has(run.log, "host thread")) << run.log;
  EXPECT_FALSE(Has(run.log, "eax ")) << run.log;
  EXPECT_TRUE(Has(run.log, "] probe: frame capture requested 1\r\n")) << run.log;
}

}  // namespace

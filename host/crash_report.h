#pragma once
// What a crash leaves behind: a report of the crashing guest thread in the
// log and a minidump in the data folder's CrashDumps folder.
#include <windows.h>

#include <string>

// The unhandled-exception filter (info null: called for SIGABRT). Always
// lets the system's default handling follow, once no crash report is being
// written any more.
LONG WINAPI CrashHandler(EXCEPTION_POINTERS* info);
// The SIGABRT handler: a minidump without a report.
void OnAbortSignal(int signal);
// A first-chance handler for stack overflows only: it reports at once, while
// the little stack left still suffices to hand the work to another thread;
// the frame-based dispatch that would come first needs more than is left.
// Then it ends the process.
LONG WINAPI StackOverflowHandler(EXCEPTION_POINTERS* info);

// "<short title>.YYYY.MM.DD_hh.mm.ss.dmp" for the local time; at most 63
// characters. Only a process's first crash writes a dump: a second crash in
// the same second would share the name.
std::wstring CrashDumpFileName(const wchar_t* short_title, const SYSTEMTIME& local_time);

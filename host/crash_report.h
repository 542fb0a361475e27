#pragma once
// What a crash leaves behind: a report of the crashing guest thread in the
// log and a minidump in the data folder's CrashDumps folder.
#include <windows.h>

#include <string>

// The unhandled-exception filter (info null: called for SIGABRT). Always
// lets the system's default handling follow.
LONG WINAPI CrashHandler(EXCEPTION_POINTERS* info);
// The SIGABRT handler: a minidump without a report.
void OnAbortSignal(int signal);

// "<short title>.YYYY.MM.DD_hh.mm.ss.dmp" for the local time; at most 63
// characters. Two crashes in one second share the name.
std::wstring CrashDumpFileName(const wchar_t* short_title, const SYSTEMTIME& local_time);

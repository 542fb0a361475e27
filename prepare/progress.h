#pragma once
// The record that the preparation's worker writes and the main thread reads
// while the game-code library is built, and the texts and fractions derived
// from it. Every derived value is computed from single atomic reads, so a
// reader that catches the worker mid-update still gets a sensible value.
#include <atomic>
#include <cstdint>
#include <string>

enum PreparationPhase : int32_t {
  PhaseTranslating = 0,
  PhaseCompiling = 1,
  PhaseLinking = 2,
  PhaseDone = 3,
};

struct PreparationProgressRecord {
  // The build's failure message; written by the worker only before it
  // finishes, read by the entry points only after it has finished.
  std::wstring text;
  std::atomic<int32_t> phase{PhaseTranslating};
  std::atomic<uint64_t> done_bytes{0};
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<uint32_t> done_files{0};
  std::atomic<uint32_t> total_files{0};
  std::atomic<uint32_t> parallel{0};
  std::atomic<int64_t> start_ms{0};
  std::atomic<bool> cancel{false};
};

// A process prepares at most once, so the record is never reset.
extern PreparationProgressRecord PreparationProgress;

// The monotonic clock in whole milliseconds.
int64_t MonotonicMs();

std::wstring MakeProgressText(const PreparationProgressRecord& progress);
std::wstring MakeTimeLeftText(const PreparationProgressRecord& progress, int64_t now_ms);
std::wstring MakeProgressText();
std::wstring MakeTimeLeftText();

// The console's overall fraction: 2 % translating, 5 to 95 % by compiled
// bytes, 97 % linking and after.
float OverallFraction(const PreparationProgressRecord& progress);
// The window's bar: 0 translating, compiled bytes over all bytes, then full.
float CompileFraction(const PreparationProgressRecord& progress);
int32_t CompilePercent(const PreparationProgressRecord& progress);

// One line of the console protocol: "progress 0.05 <phase text>[, <time left>]".
std::wstring MakeConsoleProgressLine(const PreparationProgressRecord& progress, int64_t now_ms);

// The console prints a line when it changed, and repeats an unchanged one
// after 30 seconds so that a front end sees the build is alive.
bool ShouldPrintProgressLine(const std::wstring& line, const std::wstring& last_line, int64_t now_ms,
                             int64_t last_print_ms);

/*
 * Turns the progress record into the texts, fractions and percentages shown to the player. The
 * functions take the record as a parameter and load its atomics one by one without a lock, so two
 * values in one result may come from slightly different moments. The overloads without parameters
 * fill in the global record and the current monotonic time.
 */
#include "prepare/progress.h"

#include <chrono>
#include <cstdio>
#include <limits>

PreparationProgressRecord PreparationProgress;

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::wstring MakeProgressText(const PreparationProgressRecord& progress) {
  switch (progress.phase.load()) {
    case PhaseTranslating:
      return L"Translating the game's code";
    case PhaseCompiling: {
      const uint32_t total = progress.total_files.load();
      // Shows the file being worked on: with 0 of 12 done it is file 1, and with 12 done it stays
      // at 12. The 64-bit sum cannot wrap.
      const uint64_t next = uint64_t(progress.done_files.load()) + 1;
      const uint64_t shown = next < total ? next : total;
      return L"Compiling the game's code, file " + std::to_wstring(shown) + L" of " + std::to_wstring(total);
    }
    case PhaseLinking:
      return L"Linking the game's code";
    default:
      return L"Start the game now?";
  }
}

std::wstring MakeTimeLeftText(const PreparationProgressRecord& progress, int64_t now_ms) {
  if (progress.phase.load() != PhaseCompiling) return std::wstring();
  const uint64_t done = progress.done_bytes.load();
  const uint32_t files = progress.done_files.load();
  const uint32_t parallel = progress.parallel.load();
  // Until as many files have finished as run at once, the speed so far says
  // little about the speed to come.
  if (done == 0 || files < parallel) return L"Working out the time left";
  const int64_t elapsed = now_ms - progress.start_ms.load();
  const uint64_t left = progress.total_bytes.load() - done;
  // Assumes the remaining bytes take as long per byte as the finished ones. With 25 of 100 bytes
  // done after 60000 ms, 75 are left: 60000 * 75 / 25 / 60000 gives 3 minutes, and the added 0.5
  // makes the cast below round to the nearest minute.
  double minutes = double(elapsed) * double(left) / double(done) / 60000.0 + 0.5;
  // A conversion out of range would be undefined; such estimates are
  // meaningless anyway and read as the nearest representable count.
  if (minutes > double(std::numeric_limits<int32_t>::max())) minutes = std::numeric_limits<int32_t>::max();
  if (minutes < double(std::numeric_limits<int32_t>::min())) minutes = std::numeric_limits<int32_t>::min();
  const int32_t whole = int32_t(minutes);
  if (whole < 1) return L"Less than a minute left";
  return L"About " + std::to_wstring(whole) + (whole == 1 ? L" minute left" : L" minutes left");
}

std::wstring MakeProgressText() { return MakeProgressText(PreparationProgress); }

std::wstring MakeTimeLeftText() { return MakeTimeLeftText(PreparationProgress, MonotonicMs()); }

float OverallFraction(const PreparationProgressRecord& progress) {
  switch (progress.phase.load()) {
    case PhaseTranslating:
      return 0.02f;
    case PhaseCompiling: {
      const uint64_t total = progress.total_bytes.load();
      if (total == 0) return 0.05f;
      // Half of the bytes compiled gives 0.05 + 0.45 = 0.50.
      return 0.05f + 0.9f * (float(progress.done_bytes.load()) / float(total));
    }
    default:
      return 0.97f;
  }
}

float CompileFraction(const PreparationProgressRecord& progress) {
  switch (progress.phase.load()) {
    case PhaseTranslating:
      return 0.0f;
    case PhaseCompiling: {
      const uint64_t total = progress.total_bytes.load();
      // No total has been stored yet; this also avoids dividing by zero.
      if (total == 0) return 0.0f;
      return float(progress.done_bytes.load()) / float(total);
    }
    default:
      return 1.0f;
  }
}

int32_t CompilePercent(const PreparationProgressRecord& progress) {
  // The cast cuts off decimals, so two thirds show as 66 and 100 appears only at a full fraction.
  return int32_t(CompileFraction(progress) * 100.0f);
}

std::wstring MakeConsoleProgressLine(const PreparationProgressRecord& progress, int64_t now_ms) {
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "%.2f", double(OverallFraction(progress)));
  std::wstring line = L"progress ";
  // The formatted number is plain ASCII, so widening each character is enough.
  for (const char* c = fraction; *c; ++c) line += wchar_t(*c);
  line += L' ';
  line += MakeProgressText(progress);
  const std::wstring left = MakeTimeLeftText(progress, now_ms);
  if (!left.empty()) line += L", " + left;
  return line;
}

bool ShouldPrintProgressLine(const std::wstring& line, const std::wstring& last_line, int64_t now_ms,
                             int64_t last_print_ms) {
  return line != last_line || now_ms - last_print_ms >= 30001;
}

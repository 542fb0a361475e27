// The phase text, the time left, the fractions and the console line as the
// record moves through a build.
#include <gtest/gtest.h>

#include "prepare/progress.h"

namespace {

// The tests build progress records by hand and check the texts, fractions and console lines
// derived from them. Record fills the fields from positional arguments and fixes start_ms at 1000.
// The current time is passed in as an argument, so no real clock is involved: a time of 61000
// means one minute has elapsed.
struct Record : PreparationProgressRecord {
  Record(int32_t p, uint64_t done, uint64_t total, uint32_t files_done, uint32_t files, uint32_t at_once) {
    phase = p;
    done_bytes = done;
    total_bytes = total;
    done_files = files_done;
    total_files = files;
    parallel = at_once;
    start_ms = 1000;
  }
};

TEST(Progress, Translating) {
  Record r(PhaseTranslating, 0, 0, 0, 0, 0);
  EXPECT_EQ(MakeProgressText(r), L"Translating the game's code");
  EXPECT_EQ(MakeTimeLeftText(r, 5000), L"");
  EXPECT_FLOAT_EQ(OverallFraction(r), 0.02f);
  EXPECT_FLOAT_EQ(CompileFraction(r), 0.0f);
  EXPECT_EQ(MakeConsoleProgressLine(r, 5000), L"progress 0.02 Translating the game's code");
}

TEST(Progress, CompilingShowsTheFileBeingWorkedOn) {
  Record r(PhaseCompiling, 0, 4000, 0, 40, 8);
  EXPECT_EQ(MakeProgressText(r), L"Compiling the game's code, file 1 of 40");
  EXPECT_EQ(MakeTimeLeftText(r, 5000), L"Working out the time left");
  // The time left is appended after a comma only when it is not empty, which is why the
  // translating line ends with its phase text.
  EXPECT_EQ(MakeConsoleProgressLine(r, 5000),
            L"progress 0.05 Compiling the game's code, file 1 of 40, Working out the time left");
  r.done_files = 40;
  r.done_bytes = 4000;
  // The file shown is one past those finished, capped at the total, so 40 finished does not read
  // as file 41.
  EXPECT_EQ(MakeProgressText(r), L"Compiling the game's code, file 40 of 40");
  EXPECT_FLOAT_EQ(OverallFraction(r), 0.95f);
  EXPECT_FLOAT_EQ(CompileFraction(r), 1.0f);
  EXPECT_EQ(CompilePercent(r), 100);
}

TEST(Progress, NoEstimateUntilAsManyFilesFinishedAsRunAtOnce) {
  Record r(PhaseCompiling, 700, 4000, 7, 40, 8);
  EXPECT_EQ(MakeTimeLeftText(r, 61000), L"Working out the time left");
  // Only the finished file count changes here; reaching the 8 that run at once is enough to bring
  // out an estimate.
  r.done_files = 8;
  EXPECT_NE(MakeTimeLeftText(r, 61000), L"Working out the time left");
}

TEST(Progress, TimeLeftRoundsToWholeMinutes) {
  // 10 minutes for a quarter: 30 minutes left.
  Record quarter(PhaseCompiling, 1000, 4000, 10, 40, 8);
  EXPECT_EQ(MakeTimeLeftText(quarter, 1000 + 600000), L"About 30 minutes left");
  // 45 seconds for half: 0.75 + 0.5 rounds to 1.
  Record half(PhaseCompiling, 2000, 4000, 20, 40, 8);
  EXPECT_EQ(MakeTimeLeftText(half, 1000 + 45000), L"About 1 minute left");
  // 20 seconds for half: 0.33 + 0.5 rounds to 0.
  EXPECT_EQ(MakeTimeLeftText(half, 1000 + 20000), L"Less than a minute left");
  EXPECT_EQ(CompilePercent(half), 50);
  // Compiling spans 0.05 to 0.95 of the whole, so half the bytes give 0.05 + 0.5 * 0.9 = 0.5.
  EXPECT_FLOAT_EQ(OverallFraction(half), 0.5f);
}

TEST(Progress, NothingToCompile) {
  // With zero total bytes the fractions must not divide by zero: the compile fraction stays 0 and
  // the overall one stays at the start of the phase.
  Record r(PhaseCompiling, 0, 0, 0, 0, 0);
  EXPECT_EQ(MakeProgressText(r), L"Compiling the game's code, file 0 of 0");
  EXPECT_FLOAT_EQ(OverallFraction(r), 0.05f);
  EXPECT_FLOAT_EQ(CompileFraction(r), 0.0f);
}

TEST(Progress, LinkingAndDone) {
  Record r(PhaseLinking, 4000, 4000, 40, 40, 8);
  EXPECT_EQ(MakeProgressText(r), L"Linking the game's code");
  EXPECT_EQ(MakeTimeLeftText(r, 5000), L"");
  EXPECT_FLOAT_EQ(OverallFraction(r), 0.97f);
  EXPECT_FLOAT_EQ(CompileFraction(r), 1.0f);
  EXPECT_EQ(MakeConsoleProgressLine(r, 5000), L"progress 0.97 Linking the game's code");
  r.phase = PhaseDone;
  EXPECT_EQ(MakeProgressText(r), L"Start the game now?");
  // The done phase keeps the linking fraction; OverallFraction does not reach 1 here.
  EXPECT_FLOAT_EQ(OverallFraction(r), 0.97f);
}

TEST(Progress, TornReadsAndAbsurdEstimatesStayDefined) {
  // A reader may see done_bytes ahead of total_bytes, or a clock from before
  // the start; neither may produce undefined conversions.
  Record ahead(PhaseCompiling, 5000, 4000, 40, 40, 8);
  // Subtracting 5000 from 4000 in unsigned arithmetic would wrap to an enormous remainder.
  EXPECT_FALSE(MakeTimeLeftText(ahead, 1000 + 60000).empty());
  Record slow(PhaseCompiling, 1, UINT64_MAX, 8, 40, 8);
  // One byte done out of UINT64_MAX pushes the estimate past any sensible range, so only the start
  // of the text is checked.
  EXPECT_EQ(MakeTimeLeftText(slow, INT64_MAX / 2).substr(0, 6), L"About ");
  EXPECT_EQ(MakeTimeLeftText(slow, -5000), L"Less than a minute left");
}

TEST(Progress, ConsoleRepeatsAnUnchangedLineAfterThirtySeconds) {
  EXPECT_TRUE(ShouldPrintProgressLine(L"b", L"a", 100, 90));
  // Exactly 30000 ms since the last print is still too soon for an unchanged line; a changed one
  // prints after 10 ms.
  EXPECT_FALSE(ShouldPrintProgressLine(L"a", L"a", 30000, 0));
  EXPECT_TRUE(ShouldPrintProgressLine(L"a", L"a", 30001, 0));
}

}  // namespace

// The progress window's layout at 96 and 144 DPI, and the log tail's cut.
#include <gtest/gtest.h>

#include "prepare/log_tail.h"
#include "prepare/window_layout.h"

namespace {

// At 96 DPI the unit is 10 and the half unit 5, so the bar starts at 5 * 10 + 5 = 55 and ends one
// unit lower.
TEST(ProgressLayout, At96Dpi) {
  const LayoutRect client = ProgressClientRect(96);
  EXPECT_EQ(client, (LayoutRect{0, 0, 520, 130}));
  const ProgressWindowLayout l = ComputeProgressLayout(client, 96);
  EXPECT_EQ(l.title, (LayoutRect{10, 10, 510, 30}));
  EXPECT_EQ(l.phase, (LayoutRect{10, 30, 510, 50}));
  EXPECT_EQ(l.bar, (LayoutRect{10, 55, 510, 65}));
  EXPECT_EQ(l.bottom, (LayoutRect{10, 70, 510, 90}));
  EXPECT_EQ(l.start_button, (LayoutRect{340, 70, 420, 90}));
  EXPECT_EQ(l.exit_button, (LayoutRect{430, 70, 510, 90}));
  EXPECT_EQ(l.check_box, (LayoutRect{10, 75, 20, 85}));
  EXPECT_EQ(l.check_label, (LayoutRect{25, 70, 330, 90}));
}

// The unit is 15 here and its half truncates to 7: the bar starts at 5 * 15 + 7 = 82, and the
// bottom row at 6 * 15 + 2 * 7 = 104, not 105.
TEST(ProgressLayout, At144Dpi) {
  const LayoutRect client = ProgressClientRect(144);
  EXPECT_EQ(client, (LayoutRect{0, 0, 780, 195}));
  const ProgressWindowLayout l = ComputeProgressLayout(client, 144);
  EXPECT_EQ(l.bar.top, 82);
  EXPECT_EQ(l.bar.bottom, 97);
  EXPECT_EQ(l.bottom.top, 104);
  EXPECT_EQ(l.bottom.bottom, 134);
  EXPECT_EQ(l.start_button.left, 510);
  EXPECT_EQ(l.start_button.right, 630);
  EXPECT_EQ(l.exit_button.left, 645);
  EXPECT_EQ(l.exit_button.right, 765);
}

TEST(ProgressLayout, ScalingRoundsLikeMulDiv) {
  EXPECT_EQ(ScaleMulDiv(10, 120, 96), 13);  // 12.5 rounds up
  EXPECT_EQ(ScaleMulDiv(-10, 120, 96), -13);
  EXPECT_EQ(ScaleMulDiv(10, 100, 96), 10);
}

TEST(CompileLogTail, WholeLinesFromTheLast1500Bytes) {
  // A log shorter than the tail is read from its start; 5000 bytes leave 5000 - 1500 = 3500 to
  // skip.
  EXPECT_EQ(CompileLogTailStart(1200), 0u);
  EXPECT_EQ(CompileLogTailStart(5000), 3500u);
  EXPECT_EQ(TrimCompileLogTail("whole log\n", false), "whole log\n");
  // With true, everything up to and including the first line feed goes, since the cut may have
  // fallen inside a line.
  EXPECT_EQ(TrimCompileLogTail("rest of a line\nerror: one\nerror: two\n", true), "error: one\nerror: two\n");
  // Without a line feed the text is kept whole rather than emptied.
  EXPECT_EQ(TrimCompileLogTail("no line feed at all", true), "no line feed at all");
}

}  // namespace

// A short soak: a few thousand cycles of the whole program against the demo
// device through the real timer, the clock moving 6 s per cycle (several
// six-hour marks and a midnight). Every collected reading is in the data log
// exactly once, and memory does not climb with the cycles.
#include <gtest/gtest.h>

#include "support/Soak.h"

TEST(Soak, ThousandsOfCyclesLoseNoReadingAndWriteNoneTwice) {
  const tavlo::test::TSoakResult r = tavlo::test::RunSoak(4000, 1000);
  EXPECT_EQ(r.problem, "");
  EXPECT_GE(r.cycles, 4000);
  // The demo device answers every fetch; a few may fail on a busy machine.
  EXPECT_GT(r.collected, r.cycles * 9 / 10);
  EXPECT_EQ(r.records, r.collected);
  // Panes, journal and graph are bounded: 3000 more cycles hardly move the
  // figure (the readings pane alone fills for its first 5000 lines).
  EXPECT_LT(r.rssEndKb - r.rssAtMarkKb, 8 * 1024) << r.rssAtMarkKb << " KB at cycle 1000, " << r.rssEndKb << " KB at the end";
}

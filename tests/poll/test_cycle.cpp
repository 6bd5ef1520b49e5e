// The polling cycle: its two cadences, the order of its steps, the count, and
// what an error inside a step does to it.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "PollFixture.h"
#include "platform/FileSystem.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// Where PlotPoints puts the first converted value of KDataLine (021.47 is 214
// tenths, plotted as 21) and in which colour; step 8 draws it in the newest
// column, 699.
constexpr int KRowOfField1 = 21;
constexpr TColor KColourOfField1 = 0xFF0000;

// The cycle count a record line carries, from its last field.
int CountOf(const std::string& recordLine) { return std::stoi(recordLine.substr(recordLine.rfind(',') + 1)); }

// Runs the event loop until `done` holds or the limit passes.
bool WaitFor(const std::function<bool()>& done, int limitMs = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(5);
  }
  return true;
}

void SpinEventsFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

class CycleFixture : public PollFixture {
protected:
  TColor Pixel(int x, int y) { return G().imGraph->Canvas().Pixel(x, y); }
  bool Field1At(int column) { return Pixel(column, KRowOfField1) == KColourOfField1; }
  void FillHarvestTo(int lines) {
    while (F().meDataHarvest->Count() < lines) F().meDataHarvest->Add("filler " + std::to_string(Harvest().size()));
  }
  bool DataLogExists() const { return std::filesystem::exists(WorkFile("DtLgTavlo.txt")); }
};

}  // namespace

// ---- The count -----------------------------------------------------------------

TEST_F(CycleFixture, LabelShowsTheCountAfterEachCompletedCycle) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "3");
  EXPECT_EQ(F().laCycles->Caption(), "laCycles");
  EXPECT_EQ(F().liCycles, 0);
  for (int n = 1; n <= 4; ++n) {
    Tick();
    EXPECT_EQ(F().liCycles, n);
    EXPECT_EQ(F().laCycles->Caption(), "Cycles: " + std::to_string(n));
  }
  // The record line of the first cycle carries the count before it was
  // raised; the label is one ahead.
  EXPECT_EQ(CountOf(Harvest().back()), 3);
  EXPECT_TRUE(boxes.empty());
}

// ---- The fetch cadence ---------------------------------------------------------

TEST_F(CycleFixture, FetchesOnTheCyclesTheHowOftenSettingAndDebugSpeedChoose) {
  struct TCase {
    const char* howOften;
    bool debug;
    int cycles;
    std::vector<int> fetchedAt;
  } cases[] = {
      {"3", false, 7, {0, 3, 6}},
      {"1", false, 4, {0, 1, 2, 3}},
      {"5", false, 6, {0, 5}},
      {"3", true, 4, {0, 1, 2, 3}},
      {"65535", true, 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("HowOften ") + c.howOften + (c.debug ? ", debug" : ""));
    TLoopbackServer server(Ok(ValidPage()));
    StartAt(server, c.howOften);
    SetDebug(c.debug);
    std::vector<int> fetchedAt, recordedAt;
    for (int n = 0; n < c.cycles; ++n) {
      const size_t asked = server.requests().size();
      const size_t harvest = Harvest().size();
      Tick();
      if (server.requests().size() > asked) fetchedAt.push_back(n);
      if (Harvest().size() > harvest) recordedAt.push_back(CountOf(Harvest().back()));
    }
    EXPECT_EQ(fetchedAt, c.fetchedAt);
    EXPECT_EQ(recordedAt, c.fetchedAt);
    EXPECT_EQ(F().liCycles, c.cycles);
    EXPECT_TRUE(boxes.empty());
    DestroyTavloForms();
  }
}

// The start-up refuses a how-often of 0; should the divisor ever be 0, debug
// speed does not look at it.
TEST_F(CycleFixture, DebugSpeedFetchesWithoutLookingAtTheDivisor) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "3");
  SetDebug(true);
  F().wHowOftenCrude = 0;
  for (int n = 0; n < 3; ++n) Tick();
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(F().liCycles, 3);
}

// The check box is the one control that steers the cycle; a change takes
// effect at the next cycle, and unchecking goes back to the divisor.
TEST_F(CycleFixture, DebugCheckBoxTakesEffectAtTheNextCycle) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "3");
  std::vector<int> fetchedAt;
  auto tick = [&] {
    const size_t asked = server.requests().size();
    const int count = F().liCycles;
    Tick();
    if (server.requests().size() > asked) fetchedAt.push_back(count);
  };
  tick();  // 0
  tick();  // 1
  F().cbOperationSpeed->click();
  EXPECT_TRUE(F().boDebugMode);
  tick();  // 2
  F().cbOperationSpeed->click();
  EXPECT_FALSE(F().boDebugMode);
  tick();  // 3
  tick();  // 4
  EXPECT_EQ(fetchedAt, (std::vector<int>{0, 2, 3}));
}

// ---- The scroll's place in the cycle ----------------------------------------

// The scroll comes after the plot: on a cycle that both plots and scrolls, the
// new points end up one column in from the edge; on a cycle that only plots,
// they stay at the edge.
TEST_F(CycleFixture, ScrollComesAfterThePlotOfTheSameCycle) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "3");
  Tick();  // count 0: fetch, plot, scroll
  EXPECT_TRUE(Field1At(698));
  EXPECT_FALSE(Field1At(699));
  Tick();  // 1: neither
  Tick();  // 2: neither
  EXPECT_TRUE(Field1At(698));
  EXPECT_FALSE(Field1At(697));
  Tick();  // 3: fetch and plot, no scroll
  EXPECT_TRUE(Field1At(699));
  EXPECT_TRUE(Field1At(698));

  SetDebug(true);
  Tick();  // 4: every cycle scrolls in debug speed
  EXPECT_TRUE(Field1At(697));
  EXPECT_TRUE(Field1At(698));
  EXPECT_FALSE(Field1At(699));
  EXPECT_TRUE(boxes.empty());
}

// Cycles without a fetch, or whose fetch failed, still scroll when a scroll
// is due: every 240th cycle, or every cycle in debug speed.
TEST_F(CycleFixture, CyclesWithoutAFetchStillScroll) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "1000");
  Tick();  // count 0 fetches and scrolls
  ASSERT_TRUE(Field1At(698));
  while (F().liCycles < 240) Tick();
  EXPECT_TRUE(Field1At(698)) << "no scroll on cycles 1 to 239";
  Tick();  // 240: no fetch, but a scroll
  EXPECT_TRUE(Field1At(697));
  EXPECT_EQ(server.requests().size(), 1u);

  SetDebug(true);
  server.setReply(TLoopbackReply(TLoopbackServer::response(404, "")));
  Tick();
  EXPECT_TRUE(Field1At(696));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(boxes.empty());
}

// ---- The data-log step -------------------------------------------------------

// The first activation leaves 16 header lines; the 14th record line brings the
// pane to 30, and that same cycle hands all of it to the data log.
TEST_F(CycleFixture, HarvestPaneIsFlushedInTheCycleThatBringsItToThirtyLines) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "3");
  SetDebug(true);
  ASSERT_EQ(Harvest().size(), 16u);
  for (int n = 0; n < 13; ++n) Tick();
  EXPECT_EQ(Harvest().size(), 29u);
  EXPECT_FALSE(DataLogExists());
  const std::string last = "26c14n05,1,-2215,   13";

  Tick();

  EXPECT_TRUE(Harvest().empty());
  ASSERT_TRUE(DataLogExists());
  const std::string log = Read(WorkFile("DtLgTavlo.txt"));
  EXPECT_NE(log.find("26c14n05,1,-2215,    0\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - last.size() - 2), last + "\r\n");
  EXPECT_EQ(F().liCycles, 14);
  EXPECT_TRUE(boxes.empty());
}

// The size test runs on every cycle, fetch or not.
TEST_F(CycleFixture, DataLogStepRunsOnCyclesWithoutAFetchAtThirtyLinesOnly) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "1000");
  Tick();  // count 0 fetches; later cycles do not
  FillHarvestTo(29);
  Tick();
  EXPECT_EQ(Harvest().size(), 29u);
  EXPECT_FALSE(DataLogExists());
  FillHarvestTo(30);
  const std::string lastLine = Harvest().back();
  Tick();
  EXPECT_TRUE(Harvest().empty());
  const std::string log = Read(WorkFile("DtLgTavlo.txt"));
  EXPECT_EQ(log.substr(log.size() - lastLine.size() - 2), lastLine + "\r\n");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(F().liCycles, 3);
}

// ---- Errors end the cycle ------------------------------------------------------

// A data line whose field is not a number raises in the conversion (step 6):
// nothing after it runs (no record line, no scroll though one is due, no
// flush though the pane is full, no count), the error box shows it, and the
// next tick starts afresh with the same count, so the fetch is tried again.
TEST_F(CycleFixture, ErrorInAStepEndsTheCycleAndTheNextTickStartsAfresh) {
  const std::string bad = PageWith(KFmtLine, "ABCD0123-22157,0x1.47,065.20");
  TLoopbackServer server(Ok(bad));
  StartAt(server, "3");
  FillHarvestTo(30);
  const auto harvest = Harvest();
  // A mark at the edge shows whether the graph scrolled.
  G().imGraph->Canvas().SetPixel(699, 150, 0x0000FF);

  Tick();

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("0x1.47"), std::string::npos) << boxes[0];
  EXPECT_EQ(F().sDataFrmDeviceN, "ABCD0123-22157,0x1.47,065.20") << "the fetch itself ran";
  EXPECT_EQ(Harvest(), harvest);
  EXPECT_FALSE(DataLogExists());
  EXPECT_EQ(Pixel(699, 150), 0x0000FFu);
  EXPECT_EQ(F().liCycles, 0);
  EXPECT_EQ(F().laCycles->Caption(), "laCycles");

  Tick();
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(F().liCycles, 0);

  server.setReply(Ok(ValidPage()));
  Tick();
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(F().liCycles, 1);
  EXPECT_EQ(F().laCycles->Caption(), "Cycles: 1");
  EXPECT_EQ(Pixel(698, 150), 0x0000FFu);
  EXPECT_TRUE(Harvest().empty());
  const std::string log = Read(WorkFile("DtLgTavlo.txt"));
  EXPECT_EQ(log.substr(log.size() - 24), "26c14n05,1,-2215,    0\r\n");
}

// ---- Ticks do not nest -----------------------------------------------------------

// A box opened inside a cycle runs its own event loop; ticks that fall due
// meanwhile are not run inside the open cycle, whether they come from the
// timer itself or are driven by hand.
TEST_F(CycleFixture, TicksWhileABoxFromACycleIsOpenStartNoCycle) {
  // An unknown format code makes step 7 show a message box.
  TLoopbackServer server(Ok(PageWith("<!--unknown format-->", KDataLine)));
  StartAt(server, "1");
  SetDebug(true);
  F().Timer1->SetInterval(10);
  int nestedCycles = -1;
  bool inFirstBox = false;
  onBox = [&](const std::string&) {
    // Only the first box looks; boxes of a nested cycle would be the fault.
    if (inFirstBox || nestedCycles >= 0) return;
    inFirstBox = true;
    const size_t asked = server.requests().size();
    const int count = F().liCycles;
    Tick();
    SpinEventsFor(300);
    nestedCycles = static_cast<int>(server.requests().size() - asked) + (F().liCycles - count);
    F().Timer1->SetEnabled(false);
    inFirstBox = false;
  };
  Tick();
  EXPECT_EQ(nestedCycles, 0);
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(boxes[0].find("Unrecognized"), std::string::npos) << boxes[0];
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- The real timer ---------------------------------------------------------------

// The first activation starts the timer at 6 s; with a shorter interval the
// cycle runs from the timer's own ticks through the event loop.
TEST_F(CycleFixture, TimerTicksRunTheCycle) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "1");
  ASSERT_TRUE(F().Timer1->Enabled());
  ASSERT_EQ(F().Timer1->Interval(), 6000);
  F().Timer1->SetInterval(30);
  ASSERT_TRUE(WaitFor([&] { return F().liCycles >= 2; }));
  F().Timer1->SetEnabled(false);
  EXPECT_GE(server.requests().size(), 2u);
  EXPECT_EQ(F().laCycles->Caption(), "Cycles: " + std::to_string(F().liCycles));
  EXPECT_EQ(CountOf(Harvest().back()), F().liCycles - 1);
  EXPECT_TRUE(boxes.empty());
}

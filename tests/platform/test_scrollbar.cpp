// A text pane's scroll bars: they repaint only when what they show changes,
// yet the screen always shows what a full repaint would, and they come and
// go as a plain pane's bars do.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <functional>
#include <vector>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Memo.h"
#include "platform/ScrollBar.h"
#include "support/Screen.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// A pane of 200 by 100 pixels in a window of its own.
struct TPaneWindow {
  TPaneWindow() {
    window.resize(240, 130);
    pane = new TMemo(&window, "me");
    pane->setGeometry(10, 10, 200, 100);
    pane->Clear();
  }
  QScrollBar& V() { return *pane->verticalScrollBar(); }
  QScrollBar& H() { return *pane->horizontalScrollBar(); }
  void AddLines(int n, const std::string& prefix = "line ") {
    for (int i = 0; i < n; ++i) pane->Add(prefix + std::to_string(pane->Count()));
  }
  // The same lines handed over together, as a cycle hands over its records.
  void AddLinesAtOnce(int n) {
    std::vector<std::string> lines;
    // The pane's count stands still while the batch is built, so i has to be added to number the
    // lines as AddLines would.
    for (int i = 0; i < n; ++i) lines.push_back("line " + std::to_string(pane->Count() + i));
    pane->AddLines(lines);
  }
  QWidget window;
  TMemo* pane;
};

// The name only labels a failure. The action is a std::function because one step captures the
// temporary directory.
struct Step {
  const char* name;
  std::function<void(TPaneWindow&)> apply;
};

// All steps work on one pane, so each starts from the state the previous one left, and moving or
// dropping a step changes what the later ones exercise.
TEST(PaneScrollBars, TheScreenShowsWhatAFullRepaintWouldAfterEveryChange) {
  TempDir dir;
  TPaneWindow w;
  ASSERT_TRUE(ShowAndSettle(&w.window));
  // The line count runs 1, 4, 8, 20, then 21 with the first wide line, 421 and 422. It reaches 430
  // before the deletions, which leave 40 and then 35.
  const Step steps[] = {
      {"a first line", [](TPaneWindow& p) { p.AddLines(1); }},
      {"lines at once, in view", [](TPaneWindow& p) { p.AddLinesAtOnce(3); }},
      {"lines at once, reaching past the bottom", [](TPaneWindow& p) { p.AddLinesAtOnce(4); }},
      {"lines past the bottom, one at a time", [](TPaneWindow& p) { for (int i = 0; i < 12; ++i) { p.AddLines(1); Settle(); } }},
      {"a line wider than the pane", [](TPaneWindow& p) { p.pane->Add(std::string(300, 'w')); }},
      {"hundreds of lines", [](TPaneWindow& p) { p.AddLines(400); }},
      {"one more line", [](TPaneWindow& p) { p.AddLines(1); }},
      {"scrolled to the end", [](TPaneWindow& p) { p.V().setValue(p.V().maximum()); }},
      {"a line added at the end in view", [](TPaneWindow& p) { p.AddLines(1); }},
      {"lines at once past the bottom, out of view", [](TPaneWindow& p) { p.AddLinesAtOnce(4); }},
      {"scrolled to the end again", [](TPaneWindow& p) { p.V().setValue(p.V().maximum()); }},
      {"a wide line among lines at once", [](TPaneWindow& p) { p.pane->AddLines({"a", std::string(400, 'v'), "b"}); }},
      {"scrolled sideways", [](TPaneWindow& p) { p.H().setValue(p.H().maximum() / 2); }},
      {"the oldest lines taken", [](TPaneWindow& p) { for (int i = 0; i < 390; ++i) p.pane->Delete(0); }},
      {"the oldest lines taken at once", [](TPaneWindow& p) { p.pane->DeleteFirst(5); }},
      {"the wide line taken", [](TPaneWindow& p) {
         for (int i = 0; i < p.pane->Count(); ++i)
           if (p.pane->Get(i).size() == 300) p.pane->Delete(i);
       }},
      {"a page loaded in their place", [&dir](TPaneWindow& p) {
         std::string page;
         for (int i = 0; i < 30; ++i) page += "page line " + std::to_string(i) + "\r\n";
         WriteFileAtomically(dir.file("page.txt"), page);
         p.pane->LoadFromFile(dir.file("page.txt"));
       }},
      {"cleared", [](TPaneWindow& p) { p.pane->Clear(); }},
  };
  for (const Step& step : steps) {
    step.apply(w);
    Settle();
    // The screen is captured before the full repaint, since repainting first could cover up the
    // stale pixels this comparison looks for. The assertion stops at the first mismatch because
    // later steps build on this state.
    const QImage shown = OnScreen(&w.window);
    ASSERT_EQ(shown, FullyRepainted(&w.window)) << "after " << step.name;
  }
}

TEST(PaneScrollBars, ALineThatLeavesTheBarsLookingTheSamePaintsNeither) {
  TPaneWindow w;
  w.pane->Add(std::string(300, 'w'));
  w.AddLines(500);
  ASSERT_TRUE(ShowAndSettle(&w.window));
  ASSERT_TRUE(w.V().isVisible());
  ASSERT_TRUE(w.H().isVisible());
  const int maximum = w.V().maximum();
  // The logs are attached once the window has settled, so the paints of first showing are not
  // counted.
  TPaintLog vertical(&w.V()), horizontal(&w.H());
  w.AddLines(1);
  Settle();
  // This keeps the empty logs below meaningful: a bar that simply ignored the new line would not
  // paint either.
  EXPECT_EQ(w.V().maximum(), maximum + 1) << "the range must still follow the lines";
  EXPECT_TRUE(vertical.regions.empty()) << "the handle was already at its shortest and at the top";
  EXPECT_TRUE(horizontal.regions.empty());

  // The counterpart to the empty log: a visible change must reach it, and as a single paint.
  w.V().setValue(w.V().maximum());
  Settle();
  EXPECT_EQ(vertical.regions.size(), 1u) << "a handle that moves is painted";
}

TEST(PaneScrollBars, BarsComeWhenTheLinesOutgrowThePaneAndGoWhenTheyFit) {
  TPaneWindow w;
  ASSERT_TRUE(ShowAndSettle(&w.window));
  EXPECT_FALSE(w.V().isVisible());
  EXPECT_FALSE(w.H().isVisible());
  w.AddLines(30);
  Settle();
  EXPECT_TRUE(w.V().isVisible());
  EXPECT_FALSE(w.H().isVisible());
  // Even at one pixel a character, 300 characters cannot fit in a pane 200 pixels wide, so this
  // holds for any font.
  w.pane->Add(std::string(300, 'w'));
  Settle();
  EXPECT_TRUE(w.H().isVisible());
  w.pane->Clear();
  Settle();
  EXPECT_FALSE(w.V().isVisible());
  EXPECT_FALSE(w.H().isVisible());
}

// A bar beside a plain QScrollBar set the same way, each in a window of its
// own: the pixels must agree whether the bar paints a look for the first
// time or shows one it has painted before.
TEST(PaneScrollBars, ABarShowsWhatAPlainBarShowsForNewAndRepeatedLooks) {
  struct TBarWindow {
    // setParent() hands the bar to the window, which deletes it, so bars must come from new.
    explicit TBarWindow(QScrollBar* b) : bar(b) {
      window.resize(200, 140);
      bar->setParent(&window);
    }
    QWidget window;
    QScrollBar* bar;
  };
  TBarWindow ours(new TScrollBar(Qt::Vertical)), plain(new QScrollBar(Qt::Vertical));
  TBarWindow oursWide(new TScrollBar(Qt::Horizontal)), plainWide(new QScrollBar(Qt::Horizontal));
  // Order matters: a look repeats only after others have come between, as with 0 to 3 at value 0.
  // A handle's share of its groove is page / (max - min + page), so growing from 20 to 22 with a
  // page of 8 shrinks it from 8/28 to 8/30.
  const struct {
    const char* name;
    int min, max, page, value;
    // Rows that give five values are enabled. The disabled row and the one after it differ in this
    // flag alone.
    bool enabled = true;
  } looks[] = {
      {"nothing to scroll", 0, 0, 10, 0},
      {"a little to scroll", 0, 3, 10, 0},
      {"at the end", 0, 3, 10, 3},
      {"long", 0, 400, 8, 0},
      {"long, in the middle", 0, 400, 8, 200},
      {"long, at the end", 0, 400, 8, 400},
      {"a little to scroll again", 0, 3, 10, 0},
      {"nothing to scroll again", 0, 0, 10, 0},
      {"disabled", 0, 40, 8, 20, false},
      {"enabled again", 0, 40, 8, 20},
      {"long, in the middle again", 0, 400, 8, 200},
      // A pane growing by a line or two at a time: only the handle changes.
      {"growing, followed to its end", 0, 20, 8, 20},
      {"grown by two, at its end", 0, 22, 8, 22},
      {"grown by four, at its end", 0, 26, 8, 26},
      {"grown by thirty, at its end", 0, 56, 8, 56},
      {"growing, read from the top", 0, 20, 8, 0},
      {"grown by two, at the top", 0, 22, 8, 0},
      {"grown by twenty, at the top", 0, 42, 8, 0},
      {"one line down", 0, 42, 8, 1},
      {"one line further", 0, 42, 8, 2},
      {"a line short of the end", 0, 42, 8, 41},
      {"across the whole bar", 0, 42, 8, 0},
      {"shrunk by half, in the middle", 0, 21, 8, 10},
  };
  // Both bars of a pair get the same place and size, because whole windows are compared.
  for (TBarWindow* w : {&ours, &plain}) w->bar->setGeometry(20, 10, 15, 116);
  for (TBarWindow* w : {&oursWide, &plainWide}) w->bar->setGeometry(10, 20, 180, 15);
  for (TBarWindow* w : {&ours, &plain, &oursWide, &plainWide}) ASSERT_TRUE(ShowAndSettle(&w->window));
  for (const auto& look : looks) {
    for (TBarWindow* w : {&ours, &plain, &oursWide, &plainWide}) {
      w->bar->setEnabled(look.enabled);
      // The range goes in before the value, which a slider clamps to its current range: 200 set
      // while the maximum is still 40 would end up as 40.
      w->bar->setRange(look.min, look.max);
      w->bar->setPageStep(look.page);
      w->bar->setValue(look.value);
    }
    Settle();
    // Every look sets all the properties afresh, so a mismatch need not end the loop and the
    // remaining looks still report.
    EXPECT_EQ(OnScreen(&ours.window), OnScreen(&plain.window)) << look.name;
    EXPECT_EQ(OnScreen(&oursWide.window), OnScreen(&plainWide.window)) << look.name << ", sideways";
    // And after a repaint of the whole window.
    EXPECT_EQ(FullyRepainted(&ours.window), OnScreen(&plain.window)) << look.name;
  }
}

}  // namespace

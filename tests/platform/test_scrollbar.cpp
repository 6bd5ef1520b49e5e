// A text pane's scroll bars: they repaint only when what they show changes,
// yet the screen always shows what a full repaint would, and they come and
// go as a plain pane's bars do.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <functional>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Memo.h"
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
  QWidget window;
  TMemo* pane;
};

struct Step {
  const char* name;
  std::function<void(TPaneWindow&)> apply;
};

TEST(PaneScrollBars, TheScreenShowsWhatAFullRepaintWouldAfterEveryChange) {
  TempDir dir;
  TPaneWindow w;
  ASSERT_TRUE(ShowAndSettle(&w.window));
  const Step steps[] = {
      {"a first line", [](TPaneWindow& p) { p.AddLines(1); }},
      {"lines past the bottom, one at a time", [](TPaneWindow& p) { for (int i = 0; i < 12; ++i) { p.AddLines(1); Settle(); } }},
      {"a line wider than the pane", [](TPaneWindow& p) { p.pane->Add(std::string(300, 'w')); }},
      {"hundreds of lines", [](TPaneWindow& p) { p.AddLines(400); }},
      {"one more line", [](TPaneWindow& p) { p.AddLines(1); }},
      {"scrolled to the end", [](TPaneWindow& p) { p.V().setValue(p.V().maximum()); }},
      {"a line added at the end in view", [](TPaneWindow& p) { p.AddLines(1); }},
      {"scrolled sideways", [](TPaneWindow& p) { p.H().setValue(p.H().maximum() / 2); }},
      {"the oldest lines taken", [](TPaneWindow& p) { for (int i = 0; i < 390; ++i) p.pane->Delete(0); }},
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
  TPaintLog vertical(&w.V()), horizontal(&w.H());
  w.AddLines(1);
  Settle();
  EXPECT_EQ(w.V().maximum(), maximum + 1) << "the range must still follow the lines";
  EXPECT_TRUE(vertical.regions.empty()) << "the handle was already at its shortest and at the top";
  EXPECT_TRUE(horizontal.regions.empty());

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
  w.pane->Add(std::string(300, 'w'));
  Settle();
  EXPECT_TRUE(w.H().isVisible());
  w.pane->Clear();
  Settle();
  EXPECT_FALSE(w.V().isVisible());
  EXPECT_FALSE(w.H().isVisible());
}

}  // namespace

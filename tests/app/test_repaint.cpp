// What a polling cycle repaints in the program's windows: the cycle label
// without laying out its window, and nothing that a full repaint would show
// differently.
#include <gtest/gtest.h>

#include <QEvent>
#include <QScrollBar>
#include <memory>

#include "platform/FileSystem.h"
#include "support/AppFixture.h"
#include "support/LoopbackServer.h"
#include "support/Screen.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

class CycleRepaint : public AppFixture {
protected:
  // Counts the layout requests a window gets.
  struct TLayoutRequests : QObject {
    explicit TLayoutRequests(QWidget* w) : w_(w) { w_->installEventFilter(this); }
    ~TLayoutRequests() override { w_->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
      if (o == w_ && e->type() == QEvent::LayoutRequest) ++count;
      return false;
    }
    QWidget* w_;
    int count = 0;
  };
};

TEST_F(CycleRepaint, TheCycleLabelRepaintsWithoutLayingOutItsWindow) {
  Start();
  // No host: the cycle asks nothing of the network and still counts.
  F().eLoadFromIPAddr->SetText("");
  WriteFileAtomically(WorkFile("TmpFrmWeb.txt"), "");
  ASSERT_TRUE(ShowAndSettle(&F()));
  TLayoutRequests layouts(&F());
  TPaintLog label(F().laCycles);
  Tick();
  Settle();
  EXPECT_EQ(F().laCycles->Caption(), "Cycles: 1");
  EXPECT_FALSE(label.regions.empty());
  EXPECT_EQ(layouts.count, 0);
}

TEST_F(CycleRepaint, EveryWindowShowsWhatAFullRepaintWouldThroughCyclesFlushesAndScrolls) {
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(
      200, "<html>\r\n<body>\r\nline 3\r\nline 4\r\n<!--NeXtLiNe4QRXdf001-->\r\nABCDEFGH00150XX021.47 065.20\r\n</body>\r\n")));
  WriteSettings("[MainElements]\r\nIPAddr=" + device.url("/") + "\r\nHowOftenCrudeControl=1\r\n");
  Start();
  QWidget* windows[] = {&F(), &R(), &G()};
  for (QWidget* w : windows) ASSERT_TRUE(ShowAndSettle(w));
  // Past the harvest pane's first flush, with a few scrolls between.
  for (int cycle = 0; cycle < 40; ++cycle) {
    F().cbOperationSpeed->setChecked(cycle % 8 == 7);
    Tick();
    Settle();
    if (cycle % 4 != 3 && cycle != 39) continue;
    for (QWidget* w : windows) {
      const QImage shown = OnScreen(w);
      ASSERT_EQ(shown, FullyRepainted(w)) << w->objectName().toStdString() << " after cycle " << cycle;
    }
  }
  ASSERT_TRUE(boxes.empty()) << boxes[0];
  EXPECT_EQ(F().liCycles, 40);
}


// A page that stays the same from fetch to fetch.
std::string StillPage() {
  return TLoopbackServer::response(
      200, "<html>\r\n<body>\r\nline 3\r\nline 4\r\n<!--NeXtLiNe4QRXdf001-->\r\nABCDEFGH00150XX021.47 065.20\r\n</body>\r\n");
}

// Labels set to what they already show (the legend at every activation, a
// caption set again) are neither laid out nor painted again.
TEST_F(CycleRepaint, ALabelSetToWhatItShowsIsNotPaintedAgain) {
  Start();
  for (QWidget* w : {static_cast<QWidget*>(&F()), static_cast<QWidget*>(&G())}) ASSERT_TRUE(ShowAndSettle(w));
  TLabel* labels[] = {F().laHistory, F().laSynapseURL, F().laCycles, F().laTmp, G().laColor1};
  for (TLabel* label : labels) {
    SCOPED_TRACE(label->objectName().toStdString());
    TPaintLog painted(label);
    TLayoutRequests layouts(label->window());
    label->SetCaption(label->Caption());
    label->SetFontColor(label->FontColor());
    Settle();
    EXPECT_TRUE(painted.regions.empty());
    EXPECT_EQ(layouts.count, 0);
    const std::string caption = label->Caption();
    label->SetCaption(caption + "!");
    Settle();
    EXPECT_FALSE(painted.regions.empty()) << "a changed caption is painted";
    label->SetCaption(caption);
    Settle();
  }
  // The main window's activation colours and names the legend again.
  TPaintLog legend(G().laColor2);
  F().activateWindow();
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(&F(), &activate);
  Settle();
  EXPECT_TRUE(legend.regions.empty());
}

// A cycle that fetches an unchanged page paints, in the main window, only
// the cycle label's own rectangle: not the panes, whose new lines are out of
// sight, nor the link labels over them.
TEST_F(CycleRepaint, ACyclePaintsOnlyTheCycleLabelInTheMainWindow) {
  TLoopbackServer device{TLoopbackReply(StillPage())};
  WriteSettings("[MainElements]\r\nIPAddr=" + device.url("/") + "\r\nHowOftenCrudeControl=1\r\n");
  Start();
  ASSERT_TRUE(ShowAndSettle(&F()));
  for (int i = 0; i < 2; ++i) {
    Tick();
    Settle();
  }
  TPaintLog window(&F()), history(F().laHistory), url(F().laSynapseURL), label(F().laCycles);
  TPaintLog harvest(F().meDataHarvest->viewport()), raw(F().meRawFromDevice->viewport()), log(F().meLog->viewport());
  const int records = F().meDataHarvest->Count();
  for (int i = 0; i < 3; ++i) {
    Tick();
    Settle();
  }
  ASSERT_EQ(F().meDataHarvest->Count(), records + 3) << "each cycle added its record line";
  EXPECT_EQ(F().laCycles->Caption(), "Cycles: 5");
  EXPECT_EQ(label.regions.size(), 3u);
  EXPECT_TRUE((window.All() - F().laCycles->geometry()).isEmpty()) << "the window painted beyond the label";
  for (const TPaintLog* other : {&history, &url, &harvest, &raw, &log}) EXPECT_TRUE(other->regions.empty());
  ASSERT_TRUE(boxes.empty()) << boxes[0];
}

// The readings window closed (hidden) paints nothing while readings arrive;
// shown again it shows the newest of them, as a full repaint would.
TEST_F(CycleRepaint, AHiddenWindowPaintsNothingAndShowsTheNewestLineWhenShownAgain) {
  TLoopbackServer device{TLoopbackReply(StillPage())};
  WriteSettings("[MainElements]\r\nIPAddr=" + device.url("/") + "\r\nHowOftenCrudeControl=1\r\n");
  Start();
  ASSERT_TRUE(ShowAndSettle(&R()));
  R().close();
  ASSERT_FALSE(R().isVisible());
  TMemo& readings = *R().meReadings;
  TPaintLog window(&R()), pane(readings.viewport()), notes(R().meTmpMemoForDevelMsgs->viewport());
  for (int i = 0; i < 40; ++i) {
    Tick();
    Settle();
  }
  EXPECT_TRUE(window.regions.empty());
  EXPECT_TRUE(pane.regions.empty());
  EXPECT_TRUE(notes.regions.empty());
  ASSERT_GT(readings.Count(), 40);

  ASSERT_TRUE(ShowAndSettle(&R()));
  EXPECT_EQ(readings.verticalScrollBar()->value(), readings.verticalScrollBar()->maximum());
  EXPECT_GT(readings.verticalScrollBar()->maximum(), 0);
  EXPECT_GT(readings.horizontalScrollBar()->maximum(), 0) << "the lines measured once shown";
  EXPECT_EQ(OnScreen(&R()), FullyRepainted(&R()));
  ASSERT_TRUE(boxes.empty()) << boxes[0];
}

}  // namespace

// What a polling cycle repaints in the program's windows: the cycle label
// without laying out its window, and nothing that a full repaint would show
// differently.
#include <gtest/gtest.h>

#include <QEvent>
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

}  // namespace

// What the strip chart sends to the screen: a cycle that only plots repaints
// the pixels it set, in the column they are in; a scroll repaints the picture
// once; and what the window shows is the picture, pixel for pixel.
#include <gtest/gtest.h>

#include <memory>

#include "GraphFixture.h"
#include "support/LoopbackServer.h"
#include "support/Screen.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// Channel 1 at row 150, the two fixed points at rows 21 and 65.
const std::string kPage =
    "<html>\r\n<body>\r\nline 3\r\nline 4\r\n<!--NeXtLiNe4QRXdf001-->\r\nABCDEFGH00150XX021.47 065.20\r\n</body>\r\n";

class GraphRepaint : public GraphFixture {
protected:
  void StartShown() {
    server_ = std::make_unique<TLoopbackServer>(TLoopbackReply(TLoopbackServer::response(200, kPage)));
    WriteSettings("[MainElements]\r\nIPAddr=" + server_->url("/") + "\r\nHowOftenCrudeControl=1\r\n");
    StartAt(At(0, 2));  // so that the first scroll also draws both bars
    ASSERT_TRUE(ShowAndSettle(&G()));
  }
  std::unique_ptr<TLoopbackServer> server_;
};

TEST_F(GraphRepaint, APlotRepaintsItsColumnAndAScrollThePictureOnce) {
  StartShown();
  Tick();  // cycle 0 scrolls
  Settle();
  ASSERT_TRUE(boxes.empty()) << boxes[0];

  TPaintLog log(&Im());
  Tick();  // cycle 1 only plots
  Settle();
  ASSERT_FALSE(log.regions.empty()) << "the new points must reach the screen";
  const QRegion painted = log.All();
  EXPECT_TRUE(painted.subtracted(QRect(699, 0, 1, 200)).isEmpty()) << "painted beyond the column: " << painted.boundingRect().width() << " wide";
  for (int row : {150, 21, 65}) EXPECT_TRUE(painted.contains(QPoint(699, row))) << "row " << row;

  log.regions.clear();
  SetDebugSpeed(true);
  Tick();  // cycle 2 plots and scrolls
  Settle();
  ASSERT_EQ(log.regions.size(), 1u);
  EXPECT_EQ(log.regions[0], QRegion(0, 0, 700, 200));
}

TEST_F(GraphRepaint, TheWindowShowsThePictureAfterPlotsScrollsAndBars) {
  StartShown();
  const auto shownPicture = [this] {
    const QPoint at = Im().mapTo(&G(), QPoint(0, 0));
    return OnScreen(&G()).copy(QRect(at, QSize(700, 200)));
  };
  for (int cycle = 0; cycle < 12; ++cycle) {
    SetDebugSpeed(cycle % 4 == 3);  // a scroll now and then, between plots
    Tick();
    Settle();
    ASSERT_EQ(shownPicture(), Im().Picture()) << "after cycle " << cycle;
  }
  bool magenta = false;
  for (const auto& [at, colour] : Drawn()) magenta = magenta || colour == kMagenta;
  EXPECT_TRUE(magenta) << "the cycles must have drawn a bar as well as points";
}

}  // namespace

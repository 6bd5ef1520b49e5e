// The canvas the strip chart is drawn with: lines, rectangles, block copies
// inside one picture, and the colour layout that reaches Qt.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <functional>
#include <map>
#include <utility>

#include "platform/Color.h"
#include "platform/Image.h"

using namespace tavlo;

namespace {

using Pixels = std::map<std::pair<int, int>, TColor>;

// Every pixel that is not white, as (x, y) -> colour.
Pixels Drawn(const TCanvas& c, int w, int h) {
  Pixels out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (c.Pixel(x, y) != 0xFFFFFF) out[{x, y}] = c.Pixel(x, y);
  return out;
}

// A colour of its own for every pixel, so any misplaced pixel shows.
TColor PatternAt(int x, int y) { return static_cast<TColor>((x * 131 + y * 7919 + 1) & 0xFFFFFF); }

void FillPattern(TCanvas& c, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) c.SetPixel(x, y, PatternAt(x, y));
}

TEST(CanvasColour, ProgramColourIsRedInTheLowestByteForQt) {
  // 0x00BBGGRR: "12FF89" in the settings is red 0x12, green 0xFF, blue 0x89.
  EXPECT_EQ(ToQColor(0x89FF12), QColor(0x12, 0xFF, 0x89));
  EXPECT_EQ(ToQRgb(0x89FF12), qRgb(0x12, 0xFF, 0x89));
  EXPECT_EQ(ToQColor(0xFF0000), QColor(Qt::blue));
  EXPECT_EQ(ToQColor(0x0000FF), QColor(Qt::red));
  EXPECT_EQ(ToQColor(0xFF00FF), QColor(Qt::magenta));

  TBitmap bmp(4, 3);
  bmp.Canvas().SetPixel(2, 1, 0x89FF12);
  EXPECT_EQ(bmp.Image().pixel(2, 1), qRgb(0x12, 0xFF, 0x89));
  EXPECT_EQ(bmp.Canvas().Pixel(2, 1), 0x89FF12u);
}

TEST(CanvasPixel, OutsideThePictureNothingIsWritten) {
  TBitmap bmp(5, 4);
  TCanvas& c = bmp.Canvas();
  for (auto [x, y] : {std::pair{-1, 0}, {5, 0}, {0, -1}, {0, 4}, {699, 200}}) c.SetPixel(x, y, 0);
  EXPECT_TRUE(Drawn(c, 5, 4).empty());
}

struct LineCase {
  const char* name;
  std::vector<QPoint> path;  // MoveTo the first, LineTo each of the rest
  std::vector<QPoint> expected;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CanvasLineTo : public ::testing::TestWithParam<LineCase> {};

TEST_P(CanvasLineTo, DrawsUpToButNotIncludingTheEndPoint) {
  const LineCase& lc = GetParam();
  TBitmap bmp(12, 10);
  TCanvas& c = bmp.Canvas();
  c.SetPenColor(0x0000FF);
  c.MoveTo(lc.path[0].x(), lc.path[0].y());
  for (size_t i = 1; i < lc.path.size(); ++i) c.LineTo(lc.path[i].x(), lc.path[i].y());
  Pixels expected;
  for (const QPoint& p : lc.expected) expected[{p.x(), p.y()}] = 0x0000FF;
  EXPECT_EQ(Drawn(c, 12, 10), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanvasLineTo,
    ::testing::Values(
        LineCase{"Down", {{5, 2}, {5, 6}}, {{5, 2}, {5, 3}, {5, 4}, {5, 5}}},
        LineCase{"Up", {{5, 6}, {5, 2}}, {{5, 6}, {5, 5}, {5, 4}, {5, 3}}},
        LineCase{"Right", {{2, 3}, {6, 3}}, {{2, 3}, {3, 3}, {4, 3}, {5, 3}}},
        LineCase{"Left", {{6, 3}, {2, 3}}, {{6, 3}, {5, 3}, {4, 3}, {3, 3}}},
        LineCase{"Diagonal", {{0, 0}, {3, 3}}, {{0, 0}, {1, 1}, {2, 2}}},
        LineCase{"ZeroLength", {{4, 4}, {4, 4}}, {}},
        // The pen stays at the end point, so a path has each corner once.
        LineCase{"PathContinuesFromTheEnd", {{0, 0}, {3, 0}, {3, 3}}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}}},
        // The bar line of the strip chart: full height, end one row past the
        // bottom.
        LineCase{"FullColumnEndingBelowThePicture",
                 {{11, 0}, {11, 10}},
                 {{11, 0}, {11, 1}, {11, 2}, {11, 3}, {11, 4}, {11, 5}, {11, 6}, {11, 7}, {11, 8}, {11, 9}}},
        LineCase{"RunningOffThePictureIsClipped", {{10, 8}, {14, 8}}, {{10, 8}, {11, 8}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanvasRectangle, OutlineInPenColourInsideWhiteRightAndBottomExclusive) {
  TBitmap bmp(8, 8);
  TCanvas& c = bmp.Canvas();
  FillPattern(c, 8, 8);
  c.SetPenColor(0x0000FF);
  c.Rectangle(1, 2, 5, 6);  // columns 1..4, rows 2..5
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 1 && x <= 4 && y >= 2 && y <= 5;
      const bool edge = inside && (x == 1 || x == 4 || y == 2 || y == 5);
      const TColor want = !inside ? PatternAt(x, y) : edge ? 0x0000FFu : 0xFFFFFFu;
      ASSERT_EQ(c.Pixel(x, y), want) << "at " << x << "," << y;
    }
}

TEST(CanvasRectangle, WhitePenOverTheWholePictureLeavesItWhite) {
  // The graph's set-up: pen in the background colour, the full picture.
  TBitmap bmp(700, 200);
  FillPattern(bmp.Canvas(), 700, 200);
  bmp.Canvas().SetPenColor(0xFFFFFF);
  bmp.Canvas().Rectangle(0, 0, 700, 200);
  EXPECT_TRUE(Drawn(bmp.Canvas(), 700, 200).empty());
}

struct CopyCase {
  const char* name;
  QRect dest, src;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CanvasCopyRect : public ::testing::TestWithParam<CopyCase> {};

// What the copy must give: every destination pixel whose source lies in the
// picture takes the old source pixel, read before anything was written;
// everything else keeps its old value.
TEST_P(CanvasCopyRect, EveryPixelComesFromTheOldSource) {
  const CopyCase& cc = GetParam();
  const int w = 40, h = 30;
  TBitmap bmp(w, h);
  TCanvas& c = bmp.Canvas();
  FillPattern(c, w, h);
  c.CopyRect(cc.dest, cc.src);
  const int dx = cc.dest.left() - cc.src.left(), dy = cc.dest.top() - cc.src.top();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int sx = x - dx, sy = y - dy;
      const bool fromSource = cc.dest.contains(x, y) && cc.src.contains(sx, sy) && sx >= 0 && sy >= 0 && sx < w && sy < h;
      const TColor want = fromSource ? PatternAt(sx, sy) : PatternAt(x, y);
      ASSERT_EQ(c.Pixel(x, y), want) << "at " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanvasCopyRect,
    ::testing::Values(
        // The scroll: one column to the left, the last column keeps its pixels.
        CopyCase{"OneLeft", QRect(0, 0, 39, 30), QRect(1, 0, 39, 30)},
        CopyCase{"OneRight", QRect(1, 0, 39, 30), QRect(0, 0, 39, 30)},
        // Overlapping rows: moving down must not read rows it already wrote.
        CopyCase{"OneDown", QRect(0, 1, 40, 29), QRect(0, 0, 40, 29)},
        CopyCase{"OneUp", QRect(0, 0, 40, 29), QRect(0, 1, 40, 29)},
        CopyCase{"DownAndRight", QRect(3, 2, 30, 20), QRect(1, 0, 30, 20)},
        CopyCase{"UpAndLeft", QRect(1, 0, 30, 20), QRect(3, 2, 30, 20)},
        CopyCase{"Disjoint", QRect(25, 20, 10, 8), QRect(2, 1, 10, 8)},
        // Part of the source lies beyond the right edge: only what exists moves.
        CopyCase{"SourcePartlyOutside", QRect(0, 0, 20, 30), QRect(30, 0, 20, 30)},
        CopyCase{"DestinationPartlyOutside", QRect(30, 25, 20, 10), QRect(0, 0, 20, 10)}),
    [](const auto& info) { return std::string(info.param.name); });


// --- What the canvas reports as changed, for the control to repaint -----------

struct ChangedCase {
  const char* name;
  std::function<void(TCanvas&)> draw;
  QRect changed;
};
void PrintTo(const ChangedCase& c, std::ostream* os) { *os << c.name; }

class CanvasChanged : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(CanvasChanged, ReportsTheSmallestRectangleHoldingEveryPixelWritten) {
  TBitmap bmp(40, 30);
  TCanvas& c = bmp.Canvas();
  c.TakeChanged();
  GetParam().draw(c);
  EXPECT_EQ(c.TakeChanged(), GetParam().changed);
  EXPECT_TRUE(c.TakeChanged().isEmpty()) << "a second call starts afresh";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanvasChanged,
    ::testing::Values(
        ChangedCase{"Nothing", [](TCanvas&) {}, QRect()},
        ChangedCase{"OnePixel", [](TCanvas& c) { c.SetPixel(39, 7, 0xFF0000); }, QRect(39, 7, 1, 1)},
        // The three points of a cycle, all in the last column.
        ChangedCase{"PointsInOneColumn",
                    [](TCanvas& c) {
                      c.SetPixel(39, 20, 1);
                      c.SetPixel(39, 3, 2);
                      c.SetPixel(39, 11, 3);
                    },
                    QRect(39, 3, 1, 18)},
        ChangedCase{"PixelOutsideThePicture", [](TCanvas& c) { c.SetPixel(40, 5, 1); }, QRect()},
        ChangedCase{"BarLineEndingBelowThePicture",
                    [](TCanvas& c) {
                      c.MoveTo(39, 0);
                      c.LineTo(39, 30);
                    },
                    QRect(39, 0, 1, 30)},
        ChangedCase{"ScrollOneLeft", [](TCanvas& c) { c.CopyRect(QRect(0, 0, 39, 30), QRect(1, 0, 39, 30)); }, QRect(0, 0, 39, 30)},
        // Only what lands inside the picture is written.
        ChangedCase{"CopyPartlyOutside", [](TCanvas& c) { c.CopyRect(QRect(30, 25, 20, 10), QRect(0, 0, 20, 10)); }, QRect(30, 25, 10, 5)},
        ChangedCase{"Rectangle", [](TCanvas& c) { c.Rectangle(2, 3, 6, 8); }, QRect(2, 3, 4, 5)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

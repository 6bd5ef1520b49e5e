// The strip chart's set-up, legend, colour settings and the plotting of
// single points, read back from the image's own pixels.
#include <gtest/gtest.h>

#include <QImage>
#include <climits>
#include <string>

#include "GraphFixture.h"
#include "decode/Support_SRS.h"
#include "platform/Errors.h"
#include "support/LoopbackServer.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// --- Colour texts ---------------------------------------------------------

struct ColourTextCase {
  const char* text;
  // 0 for a good text, 1 when the length is not six, 2 when six characters include one that is no
  // hex digit. A blank or an "x" counts as such a character, so " 2FF89" and "0x12FF" give 2.
  uint8_t err;
  // Laid out as 0x00BBGGRR, so the text's byte pairs appear reversed: "12FF89" becomes 0x89FF12.
  // Both error codes come with mid grey, 0x808080.
  TColor colour;
};
void PrintTo(const ColourTextCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ColourText : public ::testing::TestWithParam<ColourTextCase> {};

TEST_P(ColourText, GivesCodeAndColour) {
  const ColourTextCase& c = GetParam();
  // Whatever the out-parameters held before must not leak through.
  uint8_t err = 99;
  TColor colour = 0x123456;
  ClSixHexCharsRGBToTColor(err, c.text, colour);
  EXPECT_EQ(err, c.err) << '"' << c.text << '"';
  EXPECT_EQ(colour, c.colour) << std::hex << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColourText,
    ::testing::Values(ColourTextCase{"12FF89", 0, 0x89FF12}, ColourTextCase{"12ff89", 0, 0x89FF12},
                      ColourTextCase{"FF0000", 0, 0x0000FF},  // red lands in the lowest byte
                      ColourTextCase{"0000FF", 0, 0xFF0000},  // blue in the third
                      ColourTextCase{"000000", 0, 0x000000}, ColourTextCase{"FFFFFF", 0, 0xFFFFFF},
                      ColourTextCase{"aBcDeF", 0, 0xEFCDAB},
                      ColourTextCase{"12FF8", 1, 0x808080}, ColourTextCase{"", 1, 0x808080},
                      ColourTextCase{"12FF890", 1, 0x808080}, ColourTextCase{"12FG89", 2, 0x808080},
                      ColourTextCase{"GGGGGG", 2, 0x808080}, ColourTextCase{" 2FF89", 2, 0x808080},
                      ColourTextCase{"0x12FF", 2, 0x808080}, ColourTextCase{"12FF8G", 2, 0x808080}));

// --- Set-up, legend and the graph window ------------------------------------

class GraphSetUp : public GraphFixture {};

TEST_F(GraphSetUp, PictureIsMadeWhiteAtFirstActivationAndShownAt700By200) {
  // Create() builds the windows without activating them, which lets the state before the first
  // activation be checked; Start() would already have made the picture and switched the timer on.
  Create();
  EXPECT_EQ(F().bitmapGraph, nullptr) << "no picture before the first activation";
  EXPECT_FALSE(F().Timer1->Enabled());
  Activate(Tavlof1);

  ASSERT_NE(F().bitmapGraph, nullptr);
  EXPECT_EQ(F().bitmapGraph->Image().size(), QSize(700, 200));
  EXPECT_EQ(Im().size(), QSize(700, 200));
  EXPECT_EQ(Im().Picture().size(), QSize(700, 200));
  EXPECT_TRUE(Drawn().empty());
  EXPECT_TRUE(F().Timer1->Enabled());
}

TEST_F(GraphSetUp, DrawingGoesToTheImageNotToTheBitmap) {
  Start();
  // Slot 0 still has offset 0 and scale 1 here, so the value 50 lands on row 50 of the last
  // column.
  F().PlotPixel(50, 0, kBlue);
  EXPECT_EQ(Drawn(), (Pixels{{{699, 50}, kBlue}}));
  const QImage& bmp = F().bitmapGraph->Image();
  EXPECT_EQ(bmp.pixel(699, 50), qRgb(255, 255, 255)) << "the image must hold its own copy";
}

TEST_F(GraphSetUp, LaterActivationsRedoTheLegendButKeepThePicture) {
  Start();
  F().PlotPixel(50, 0, kBlue);
  // The address of the pixel buffer serves as the picture's identity. constBits() never detaches a
  // QImage, so taking the address does not itself cause a copy.
  const uchar* bits = Im().Picture().constBits();
  // Changed behind the window's back, after the legend was first coloured; the label can show this
  // green only if the next activation applies the colours again.
  F().clPColor[2] = 0x00FF00;
  Activate(Tavlof1);

  EXPECT_EQ(G().laColor2->FontColor(), 0x00FF00u);
  EXPECT_EQ(G().laColor2->palette().color(QPalette::WindowText), QColor(0, 0xFF, 0));
  EXPECT_EQ(Drawn(), (Pixels{{{699, 50}, kBlue}}));
  EXPECT_EQ(Im().Picture().constBits(), bits) << "the picture was made again";
}

TEST_F(GraphSetUp, LegendShowsTheFirstFourChannelColoursFromTheSettings) {
  // Four situations at once: 0 and 1 are good, 2 is absent, 3 is one character short, and 4 is
  // good but has no legend label. The absent entry turns grey silently; the short one turns grey
  // and raises the single box.
  WriteSettings(
      "[Colors]\r\nPColor 0=FF0000\r\nPColor 1=12ff89\r\nPColor 3=12FF8\r\nPColor 4=0000FF\r\n");
  Start();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            "debug- 08 Sep 18: Error in ini file param colors specification. Probably not 6 characters, or "
            "non-hex. A valid value would be, say, 12FF89. Faulty spec was for param number 3");
  TLabel* labels[] = {G().laColor0, G().laColor1, G().laColor2, G().laColor3};
  const QColor shown[] = {QColor(0xFF, 0, 0), QColor(0x12, 0xFF, 0x89), QColor(0x80, 0x80, 0x80),
                          QColor(0x80, 0x80, 0x80)};
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(labels[n]->Caption(), "Param " + std::to_string(n));
    EXPECT_EQ(labels[n]->FontColor(), F().clPColor[n]);
    EXPECT_EQ(labels[n]->palette().color(QPalette::WindowText), shown[n]) << "Param " << n;
  }
  // The faulty entry 3 does not keep entry 4 from being taken over, although no label shows it.
  EXPECT_EQ(F().clPColor[4], 0xFF0000u);
}

TEST_F(GraphSetUp, GraphWindowActivationSetsTheSchemeCaption) {
  Start();
  EXPECT_EQ(G().laColors->Caption(), "laColors") << "set only when the graph window is activated";
  Activate(Tavlo_graph_f1);
  EXPECT_EQ(G().laColors->Caption(), "Parameter color scheme:");
  // A different text is put in between, since otherwise the second activation could do nothing and
  // the check would still pass.
  G().laColors->SetCaption("x");
  Activate(Tavlo_graph_f1);
  EXPECT_EQ(G().laColors->Caption(), "Parameter color scheme:") << "every activation";
}

// --- From value to row ---------------------------------------------------------

struct RowCase {
  const char* name;
  uint16_t offset;
  // Kept as an integer so that the test makes the double by the same division by 1000.0 as the
  // settings reader. The last bit of that double decides cases such as FiveMilli500.
  int32_t scaleX1000;  // as in the settings: the scale factor times 1000
  int32_t value;
  int row;  // -1: nothing drawn
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

// Covers the whole way from value to pixel. A negative value is first raised by multiples of 200
// into 0..199, then scaled and rounded, the offset is added and the remainder after 200 is the
// row. A result that is negative after scaling is not raised again, and nothing is drawn.
class PlotRow : public GraphFixture, public ::testing::WithParamInterface<RowCase> {};

TEST_P(PlotRow, OnlyThatPixelOfTheRightmostColumnChanges) {
  const RowCase& c = GetParam();
  Start();
  const uint8_t slot = 5;
  F().wPltOffset[slot] = c.offset;
  F().rPltScale[slot] = c.scaleX1000 / 1000.0;  // as the settings reader makes it
  F().PlotPixel(c.value, slot, 0x123456);
  // Stays empty for row -1, so the comparison then demands a picture without a single coloured
  // pixel.
  Pixels expected;
  if (c.row >= 0) expected[{699, c.row}] = 0x123456;
  EXPECT_EQ(Drawn(), expected);
}

// Worked through: Offset190 is 20 + 190 = 210, row 10; DoubleWraps is 150 x 2 = 300, row 100.
// Exact halves go to the even row: 1.5 and 2.5 both give 2, while 3.5 gives 4.
// NegativeScaleBackInRange is -10 + 200 = 190, so the offset can rescue a negative product.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlotRow,
    ::testing::Values(
        RowCase{"Zero", 0, 1000, 0, 0}, RowCase{"Mid", 0, 1000, 150, 150}, RowCase{"Bottom", 0, 1000, 199, 199},
        RowCase{"Wraps250", 0, 1000, 250, 50}, RowCase{"Wraps200", 0, 1000, 200, 0},
        RowCase{"MinusFive", 0, 1000, -5, 195}, RowCase{"Minus405", 0, 1000, -405, 195},
        RowCase{"MinusTwoHundred", 0, 1000, -200, 0},
        RowCase{"Int32Min", 0, 1000, INT32_MIN, 152},  // -2147483648 + 10737419 x 200
        RowCase{"Int32Max", 0, 1000, INT32_MAX, 47},
        RowCase{"Offset190", 190, 1000, 20, 10}, RowCase{"OffsetMax", 65535, 1000, 0, 135},
        RowCase{"HalfOf3", 0, 500, 3, 2}, RowCase{"HalfOf5", 0, 500, 5, 2}, RowCase{"HalfOf7", 0, 500, 7, 4},
        RowCase{"Double", 0, 2000, 60, 120}, RowCase{"DoubleWraps", 0, 2000, 150, 100},
        // The double nearest 0.001 is a little above it: 500 x that is just
        // over one half in extended precision.
        RowCase{"Milli500", 0, 1, 500, 1},
        // The same for 0.005 (2.5 and a bit gives 3) and for 0.011, whose
        // double lies below (5.5 less a bit gives 5): a product rounded to
        // double first would land exactly on the half and go to the even row.
        RowCase{"FiveMilli500", 0, 5, 500, 3}, RowCase{"ElevenMilli500", 0, 11, 500, 5},
        RowCase{"NegativeScale", 0, -1000, 10, -1}, RowCase{"NegativeScaleZero", 0, -1000, 0, 0},
        RowCase{"NegativeScaleBackInRange", 200, -1000, 10, 190},
        RowCase{"NegativeScaleOfNegativeValue", 0, -1000, -5, -1}),  // wraps to 195, then -195
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GraphFixture, ScaledRowKeepsTheSignOfANegativeSum) {
  Start();
  F().rPltScale[2] = -1.0;
  EXPECT_EQ(F().IScaledForPlotting(10, 2), -10);
  // -205 leaves the remainder -5. A modulo giving 195 instead would put a point on the chart where
  // the negative-scale cases of PlotRow expect none.
  EXPECT_EQ(F().IScaledForPlotting(205, 2), -5);
  F().rPltScale[2] = 1.0;
  // Called directly, the function does not raise a negative value first; PlotPixel does that,
  // which is why the same -405 ends on row 195 there.
  EXPECT_EQ(F().IScaledForPlotting(-405, 2), -5) << "truncating division, not modulo";
  EXPECT_EQ(F().IScaledForPlotting(405, 2), 5);
}

// --- One channel from its datum text -------------------------------------------------

struct DatumCase {
  const char* text;
  // Includes the offset of 10 that the test gives slot 2: "-5" is raised to 195, and 195 + 10 =
  // 205 wraps to row 5.
  int row;
};
void PrintTo(const DatumCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class PlotChannel : public GraphFixture, public ::testing::WithParamInterface<DatumCase> {};

TEST_P(PlotChannel, UsesTheChannelsOwnTextSlotAndColour) {
  Start();
  F().wPltOffset[0] = 77;  // slot of the data type code passed: must not matter
  F().wPltOffset[2] = 10;
  F().clPColor[2] = 0x0000FF;
  F().sDatumFrmServer[2] = GetParam().text;
  // The wrong inputs would each show on another row: the argument "999" would give 999 + 10 =
  // 1009, row 9, and slot 0's offset would put "150" on row 27.
  F().PlotOnGraphOf16A11(0, 2, "999");
  EXPECT_EQ(Drawn(), (Pixels{{{699, GetParam().row}, 0x0000FF}}));
}

// Leading zeros do not make the text octal, a plus sign is accepted, and the smallest 32-bit
// number is still in range: it is raised to 152, plus 10 gives 162.
INSTANTIATE_TEST_SUITE_P(Cases, PlotChannel,
                         ::testing::Values(DatumCase{"150", 160}, DatumCase{"00150", 160}, DatumCase{"-5", 5},
                                           DatumCase{"+20", 30}, DatumCase{"-2147483648", 162}));

class PlotChannelBadText : public GraphFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(PlotChannelBadText, RaisesAConversionErrorNamingTheTextAndDrawsNothing) {
  Start();
  F().sDatumFrmServer[1] = GetParam();
  try {
    F().PlotOnGraphOf16A11(1, 1, GetParam());
    FAIL() << "no error for \"" << GetParam() << '"';
  } catch (const EConvertError& e) {
    // Searched for together with its quotes, so the empty text must be visible in the message too,
    // as two quotes side by side.
    EXPECT_NE(std::string(e.what()).find(std::string("\"") + GetParam() + "\""), std::string::npos) << e.what();
  }
  EXPECT_TRUE(Drawn().empty());
}

// The whole text must be a decimal integer: "0a150" is not read as 0, nor "12.5" as 12.
// "2147483648" is one more than a 32-bit integer can hold.
INSTANTIATE_TEST_SUITE_P(Cases, PlotChannelBadText,
                         ::testing::Values("0a150", "", "12.5", "2147483648", "-", "0x10"));

// --- The two fixed points ----------------------------------------------------

TEST_F(GraphFixture, PlotPointsAddsItsLineAndDrawsBlueAndGreenInSlot3) {
  Start();
  F().sDatumFrmServer[1] = "1234";
  F().sDatumFrmServer[2] = "0567";
  F().iDatumForPlotPoint[1] = 2147;
  F().iDatumForPlotPoint[2] = 652;
  F().wPltOffset[1] = 100;  // the channels' own slots must not matter
  F().wPltOffset[2] = 100;
  F().PlotPoints(0);
  // The line holds the inputs as they came: the two texts with their leading zeros, and the two
  // numbers before the division by ten that picks their rows.
  EXPECT_EQ(R().meReadings->Get(R().meReadings->Count() - 1), "Sdatumx2, iD..forPlotx2: 1234, 0567, 2147, 652");
  EXPECT_EQ(Drawn(), (Pixels{{{699, 14}, kBlue}, {{699, 65}, kGreen}}));

  F().wPltOffset[3] = 100;
  F().rPltScale[3] = 0.5;
  F().PlotPoints(0);  // 214 x 0.5 + 100 = 207 -> 7; 65 x 0.5 = 32.5 -> 32, + 100
  // The first pair is still there because PlotPoints clears nothing; points pile up in the last
  // column until a scroll moves it on.
  EXPECT_EQ(Drawn(), (Pixels{{{699, 14}, kBlue}, {{699, 65}, kGreen}, {{699, 7}, kBlue}, {{699, 132}, kGreen}}));
}

TEST_F(GraphFixture, PlotPointsDividesByTenTowardZero) {
  Start();
  F().iDatumForPlotPoint[1] = -19;  // -1, not -2: row 199
  F().iDatumForPlotPoint[2] = 9;    // 0
  F().PlotPoints(0);
  EXPECT_EQ(Drawn(), (Pixels{{{699, 199}, kBlue}, {{699, 0}, kGreen}}));
}

TEST_F(GraphFixture, WhenPointsShareAPixelTheGreenOneDrawnLastShows) {
  Start();
  F().clPColor[1] = 0x0000FF;
  F().sDatumFrmServer[1] = "20";
  // 205 and 209 both become 20 after the division by ten, which is also the row of channel 1's red
  // point. Blue is overwritten at once, so swapping the two draws in PlotPoints would change the
  // result.
  F().iDatumForPlotPoint[1] = 205;
  F().iDatumForPlotPoint[2] = 209;
  F().PlotOnGraphOf16A11(1, 1, "20");
  EXPECT_EQ(Drawn(), (Pixels{{{699, 20}, 0x0000FF}}));
  F().PlotPoints(0);
  EXPECT_EQ(Drawn(), (Pixels{{{699, 20}, kGreen}}));
}

TEST_F(GraphFixture, WhatTheWindowShowsIsThePicture) {
  Start();
  // Three different bytes, so red and blue swapped on the way to the screen would show.
  F().PlotPixel(150, 0, 0x89FF12);
  F().PlotPixel(20, 0, kBlue);
  // grab() renders the widget through its own painting, so this checks what is displayed, where
  // Drawn() reads the picture behind it.
  const QImage shown = Im().grab().toImage();
  ASSERT_GE(shown.width(), 700);
  ASSERT_GE(shown.height(), 200);
  EXPECT_EQ(shown.pixel(699, 150), qRgb(0x12, 0xFF, 0x89));
  EXPECT_EQ(shown.pixel(699, 20), qRgb(0, 0, 0xFF));
  EXPECT_EQ(shown.pixel(699, 21), qRgb(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(shown.pixel(0, 0), qRgb(0xFF, 0xFF, 0xFF));
}

// --- In the polling cycle, against a real page -------------------------------------

std::string Page(const std::string& dataLine) {
  return "<html>\r\n<body>\r\nline 3\r\nline 4\r\n<!--NeXtLiNe4QRXdf001-->\r\n" + dataLine + "\r\n</body>\r\n";
}

class PlotInCycle : public GraphFixture {
protected:
  void StartWithPage(const std::string& dataLine) {
    // The order matters: the server has to exist before its address can go into the settings, and
    // the settings have to be written before Start() reads them.
    server_ = std::make_unique<TLoopbackServer>(TLoopbackReply(TLoopbackServer::response(200, Page(dataLine))));
    WriteSettings("[MainElements]\r\nIPAddr=" + server_->url("/") +
                  "\r\nHowOftenCrudeControl=1\r\n[Colors]\r\nPColor 1=FF0000\r\n");
    Start();
  }
  // A member because it has to go on answering after StartWithPage returns, in each later Tick().
  std::unique_ptr<TLoopbackServer> server_;
};

// Positions 9-13 carry channel 1 ("00150"), 16-21 and 23-28 the two
// fixed-point fields (214 and 652 tenths).
constexpr const char* kDataLine = "ABCDEFGH00150XX021.47 065.20";
constexpr TColor kRed = 0x0000FF;

TEST_F(PlotInCycle, PointsAreDrawnBeforeTheScrollAndMoveLeft) {
  StartWithPage(kDataLine);
  Tick();  // cycle 0 scrolls after plotting
  ASSERT_TRUE(boxes.empty()) << boxes[0];
  EXPECT_EQ(Drawn(), (Pixels{{{698, 150}, kRed}, {{698, 21}, kBlue}, {{698, 65}, kGreen}}));
  // Channel 2's text "XX02", from positions 14-17, is no number, yet no error box appears: in this
  // set-up the cycle logs it but does not plot it.
  EXPECT_EQ(R().meReadings->Get(R().meReadings->Count() - 1), "Sdatumx2, iD..forPlotx2: 00150, XX02, 214, 652");

  Tick();  // cycle 1: no scroll
  EXPECT_EQ(Drawn(), (Pixels{{{698, 150}, kRed}, {{698, 21}, kBlue}, {{698, 65}, kGreen},
                             {{699, 150}, kRed}, {{699, 21}, kBlue}, {{699, 65}, kGreen}}));

  SetDebugSpeed(true);
  Tick();  // cycle 2 scrolls at debug speed
  // Cycle 1 left its points in column 699, and cycle 2 plotted on the same three pixels before
  // scrolling. Three cycles therefore leave two columns of points, not three.
  EXPECT_EQ(Drawn(), (Pixels{{{697, 150}, kRed}, {{697, 21}, kBlue}, {{697, 65}, kGreen},
                             {{698, 150}, kRed}, {{698, 21}, kBlue}, {{698, 65}, kGreen}}));
  EXPECT_EQ(Column(699), kWhite);
}

TEST_F(PlotInCycle, ADatumThatIsNoNumberEndsTheCycleBeforeTheScroll) {
  StartWithPage("ABCDEFGH0a150XX021.47 065.20");
  F().PlotPixel(33, 0, kGreen);  // a point from before: the scroll would move it
  const int readingsBefore = R().meReadings->Count();
  Tick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("\"0a150\""), std::string::npos) << boxes[0];
  EXPECT_EQ(Drawn(), (Pixels{{{699, 33}, kGreen}})) << "no scroll after the error";
  // The error leaves the cycle before it is counted, so the next tick runs as cycle 0 again.
  EXPECT_EQ(F().liCycles, 0);
  // The fetch's own line is there, the line of PlotPoints is not.
  EXPECT_EQ(R().meReadings->Count(), readingsBefore + 1);

  server_->setReply(TLoopbackReply(TLoopbackServer::response(200, Page(kDataLine))));
  Tick();  // the next tick is a fresh cycle
  EXPECT_EQ(F().liCycles, 1);
  // Being cycle 0, this tick scrolls even at the normal rate and takes the older green point along
  // with the three new ones.
  EXPECT_EQ(Drawn(), (Pixels{{{698, 33}, kGreen}, {{698, 150}, kRed}, {{698, 21}, kBlue}, {{698, 65}, kGreen}}));
}

TEST_F(GraphFixture, ManyCyclesDrawInPlaceAndKeepNoHistoryBeyondThePicture) {
  // The clock stands at 13:10 for the whole run. That hour is no six-hour mark and the day does
  // not change, so no bar disturbs the empty picture expected at the end.
  StartAt(At(13, 10));
  // Has to follow StartAt, as it clears a field of a window that must exist by then. Without page
  // data the cycles add no points of their own.
  NoHost();
  SetDebugSpeed(true);
  F().PlotPixel(42, 0, kBlue);
  const uchar* bits = Im().Picture().constBits();
  // Each cycle scrolls one column at debug speed, so 699 of them carry the point from column 699
  // to column 0, and one more pushes it out.
  for (int i = 0; i < 699; ++i) Tick();
  EXPECT_EQ(Drawn(), (Pixels{{{0, 42}, kBlue}}));
  Tick();
  EXPECT_TRUE(Drawn().empty()) << "the oldest column is gone for good";
  EXPECT_EQ(F().liCycles, 700);
  EXPECT_EQ(Im().Picture().constBits(), bits) << "scrolls must draw in place";
  EXPECT_EQ(Im().Picture().size(), QSize(700, 200));
}

}  // namespace

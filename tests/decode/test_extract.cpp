// Cutting the data line into channel fields, recognising the format-code line
// and the record line of channel 1, on the main window as the cycle leaves it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "support/AppFixture.h"

using namespace tavlo;

namespace {

const char* const KExampleLine = "ABCD0123456789,021.47,065.20";
const char* const KUnknownFormatBox = "debug- 08 Sep 18: Unrecognized \"case\" value. 16a12a.";

class ExtractTest : public test::AppFixture {
protected:
  void SetUp() override {
    AppFixture::SetUp();
    Start();  // the plot needs the graph bitmap of the first activation
    headerLines_ = F().meDataHarvest->Count();
    F().dtNowish = clock;
  }

  // What a collected cycle does with the two page lines, from the first cut
  // to the record line.
  void Collect(const std::string& fmtLine, const std::string& dataLine) {
    F().sDataFmtCodeN = fmtLine;
    F().sDataFrmDeviceN = dataLine;
    F().boNoErrorYet = true;
    F().PrelimFillDataFrmRaw(0, dataLine);
    F().CalcIntegerEquiv(0);
    F().UseDataInsDataInsDatumFrmServerNArray(0);
  }

  std::vector<std::string> Records() const {
    const auto& all = Tavlof1->meDataHarvest->Lines();
    return {all.begin() + headerLines_, all.end()};
  }

  std::vector<std::string> Fields(int n) const {
    return {Tavlof1->sDatumFrmServer.begin(), Tavlof1->sDatumFrmServer.begin() + n};
  }

  int headerLines_ = 0;
};

// --- First cut ---

struct TFirstCut {
  const char* line;
  const char* f0;
  const char* f1;
  const char* f2;
};

void PrintTo(const TFirstCut& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class FirstCut : public ExtractTest, public ::testing::WithParamInterface<TFirstCut> {};

TEST_P(FirstCut, TakesPositions5To14_16To21_23To28) {
  const TFirstCut& c = GetParam();
  F().sDatumFrmServer = {"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7"};
  F().PrelimFillDataFrmRaw(0, c.line);
  EXPECT_EQ(Fields(8), (std::vector<std::string>{c.f0, c.f1, c.f2, "x3", "x4", "x5", "x6", "x7"}));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FirstCut,
    ::testing::Values(TFirstCut{KExampleLine, "0123456789", "021.47", "065.20"},
                      TFirstCut{"ABCD0123456789,021.47,065.20,more beyond 28", "0123456789", "021.47", "065.20"},
                      // a cut past the end of the line takes what exists
                      TFirstCut{"ABCD0123456789,021.47,065", "0123456789", "021.47", "065"},
                      TFirstCut{"ABCD0123456789,021.4", "0123456789", "021.4", ""},
                      TFirstCut{"ABCD0123456789,", "0123456789", "", ""},
                      TFirstCut{"ABCD01234", "01234", "", ""}, TFirstCut{"ABCD", "", "", ""},
                      TFirstCut{"", "", "", ""},
                      // positions 1-4, 15 and 22 are skipped whatever they hold
                      TFirstCut{"\xE9\xFF\x80\x01" "0123456789\xA4" "021.47\t065.20", "0123456789", "021.47",
                                "065.20"}));

// --- Format recognition and second cut on the example line ---

struct TFormatCase {
  const char* name;
  const char* fmtLine;
  uint8_t code;
  std::vector<std::string> fields;  // 0..3 after the cycle
  const char* datum;                // record datum; nullptr when the plot must fail
};

void PrintTo(const TFormatCase& c, std::ostream* os) { *os << c.name; }

class FormatCodes : public ExtractTest, public ::testing::WithParamInterface<TFormatCase> {};

TEST_P(FormatCodes, ChooseSecondCutAndRecord) {
  const TFormatCase& c = GetParam();
  F().sDatumFrmServer[3] = "old3";
  F().bPDataTypeCode[1] = 0;
  F().bFmtCode[0] = 77;
  if (c.datum) {
    Collect(c.fmtLine, KExampleLine);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_EQ(Records(), std::vector<std::string>{std::string("26c14n05,1,") + c.datum + ",    0"});
    EXPECT_EQ(F().sTmp, Records().back());
    EXPECT_EQ(F().bPDataTypeCode[1], 1);
  } else {
    // Unrecognised: the message, then field 1 of the first cut (021.47) is
    // no integer, so the plot ends the cycle before any record.
    try {
      Collect(c.fmtLine, KExampleLine);
      FAIL() << "the plot accepted a fixed-point field";
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find("\"021.47\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(boxes, std::vector<std::string>{KUnknownFormatBox});
    EXPECT_TRUE(Records().empty());
  }
  EXPECT_EQ(F().bFmtCode[0], c.code);
  EXPECT_EQ(Fields(4), c.fields);
  EXPECT_EQ(F().iDatumForPlotPoint[1], 214);
  EXPECT_EQ(F().iDatumForPlotPoint[2], 652);
}

const std::vector<std::string> KFirstCutFields{"0123456789", "021.47", "065.20", "old3"};

INSTANTIATE_TEST_SUITE_P(
    ExampleLine, FormatCodes,
    ::testing::Values(
        TFormatCase{"Format1", "<!--NeXtLiNe4QRXdf001-->", 1, {"0123", "45678", "9,02", "1.47"}, "45678"},
        TFormatCase{"Format1MarkerOnly", "<!--NeXtLiNe4QRXdf001", 1, {"0123", "45678", "9,02", "1.47"}, "45678"},
        TFormatCase{"Format2", "hhhhsttthhhhsttt", 2, {"ABCD", "0123", "4567", "89,0"}, " 0123"},
        TFormatCase{"Format2WithTail", "hhhhsttthhhhsttt\xE9 anything", 2, {"ABCD", "0123", "4567", "89,0"},
                    " 0123"},
        TFormatCase{"Format3", "<!--NeXtLiNe4QRX18908", 3, {"1", "2", "3", "old3"}, "    2"},
        TFormatCase{"Format3WithTail", "<!--NeXtLiNe4QRX18908-->", 3, {"1", "2", "3", "old3"}, "    2"},
        TFormatCase{"Format1OtherCase", "<!--nextline4qrxdf001-->", 255, KFirstCutFields, nullptr},
        TFormatCase{"Format2OtherCase", "HHHHSTTTHHHHSTTT", 255, KFirstCutFields, nullptr},
        TFormatCase{"Format1Shortened", "<!--NeXtLiNe4QRXdf00", 255, KFirstCutFields, nullptr},
        TFormatCase{"ShorterThan16", "hhhhsttthhhhstt", 255, KFirstCutFields, nullptr},
        TFormatCase{"LeadingBlank", " hhhhsttthhhhsttt", 255, KFirstCutFields, nullptr},
        TFormatCase{"Empty", "", 255, KFirstCutFields, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A second cut that runs past the end of the line takes what exists.
TEST_F(ExtractTest, SecondCutPastTheEndTakesWhatExists) {
  F().sDataFmtCodeN = "<!--NeXtLiNe4QRXdf001-->";
  F().sDataFrmDeviceN = "ABCD012345";
  F().boNoErrorYet = true;
  F().UseDataInsDataInsDatumFrmServerNArray(0);
  EXPECT_EQ(Fields(4), (std::vector<std::string>{"0123", "45", "", ""}));

  F().sDataFmtCodeN = "hhhhsttthhhhsttt";
  F().sDataFrmDeviceN = "ABCD123";
  F().UseDataInsDataInsDatumFrmServerNArray(0);
  EXPECT_EQ(Fields(4), (std::vector<std::string>{"ABCD", "123", "", ""}));

  F().sDataFrmDeviceN = "AB";
  EXPECT_THROW(F().UseDataInsDataInsDatumFrmServerNArray(0), EConvertError);
  EXPECT_EQ(Fields(4), (std::vector<std::string>{"AB", "", "", ""}));
  EXPECT_EQ(Records(), (std::vector<std::string>{"26c14n05,1,   45,    0", "26c14n05,1,  123,    0"}))
      << "an empty field is no integer, so there is no third record";
}

// A cycle whose fetch failed leaves every field and the pane as they were.
TEST_F(ExtractTest, NothingHappensWithoutASuccessfulFetch) {
  F().sDatumFrmServer[1] = "keep";
  F().sDataFmtCodeN = "<!--NeXtLiNe4QRXdf001-->";
  F().sDataFrmDeviceN = KExampleLine;
  F().bFmtCode[0] = 77;
  F().boNoErrorYet = false;
  F().UseDataInsDataInsDatumFrmServerNArray(0);
  EXPECT_EQ(F().sDatumFrmServer[1], "keep");
  EXPECT_EQ(F().bFmtCode[0], 77);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(boxes.empty());
}

// --- Record line widths ---

struct TCountCase {
  int32_t count;
  const char* field;
};

void PrintTo(const TCountCase& c, std::ostream* os) { *os << c.count; }

class RecordCount : public ExtractTest, public ::testing::WithParamInterface<TCountCase> {};

TEST_P(RecordCount, PadsToFiveNeverCuts) {
  F().liCycles = GetParam().count;
  Collect("<!--NeXtLiNe4QRXdf001-->", KExampleLine);
  EXPECT_EQ(Records(), std::vector<std::string>{std::string("26c14n05,1,45678,") + GetParam().field});
}

INSTANTIATE_TEST_SUITE_P(Counts, RecordCount,
                         ::testing::Values(TCountCase{0, "    0"}, TCountCase{42, "   42"}, TCountCase{9999, " 9999"},
                                           TCountCase{12345, "12345"}, TCountCase{123456, "123456"},
                                           TCountCase{2147483647, "2147483647"}));

// Data of every width the field can hold. Only an unrecognised format keeps
// a field the cycle did not cut, so that is the path that shows the widths.
struct TDatumCase {
  const char* datum;
  const char* field;
};

void PrintTo(const TDatumCase& c, std::ostream* os) { *os << '"' << c.datum << '"'; }

class RecordDatum : public ExtractTest, public ::testing::WithParamInterface<TDatumCase> {};

TEST_P(RecordDatum, PadsToFiveNeverCuts) {
  F().sDatumFrmServer[1] = GetParam().datum;
  F().sDataFmtCodeN = "unknown";
  F().sDataFrmDeviceN = KExampleLine;
  F().boNoErrorYet = true;
  F().liCycles = 3;
  F().UseDataInsDataInsDatumFrmServerNArray(0);
  EXPECT_EQ(boxes, std::vector<std::string>{KUnknownFormatBox});
  EXPECT_EQ(Records(), std::vector<std::string>{std::string("26c14n05,1,") + GetParam().field + ",    3"});
}

INSTANTIATE_TEST_SUITE_P(Widths, RecordDatum,
                         ::testing::Values(TDatumCase{"7", "    7"}, TDatumCase{"17", "   17"},
                                           TDatumCase{"-2215", "-2215"}, TDatumCase{"45678", "45678"},
                                           TDatumCase{"021947", "021947"}, TDatumCase{"1234567", "1234567"},
                                           TDatumCase{"12345678", "12345678"}, TDatumCase{"-12345678", "-12345678"},
                                           TDatumCase{"-123456789", "-123456789"}));

// The stamp is the cycle's time, taken when the cycle started, not the time
// the record is made.
TEST_F(ExtractTest, StampIsTheCyclesTime) {
  F().dtNowish = TDateTime(QDate(2009, 12, 14), QTime(13, 5, 59));
  Collect("<!--NeXtLiNe4QRXdf001-->", KExampleLine);
  F().dtNowish = TDateTime(QDate(2026, 1, 2), QTime(0, 0));
  Collect("<!--NeXtLiNe4QRXdf001-->", KExampleLine);
  F().dtNowish = TDateTime(QDate(2026, 10, 31), QTime(23, 59, 59, 999));
  Collect("<!--NeXtLiNe4QRXdf001-->", KExampleLine);
  EXPECT_EQ(Records(), (std::vector<std::string>{"9c14n05,1,45678,    0", "26102a00,1,45678,    0",
                                                 "26a31x59,1,45678,    0"}));
}

}  // namespace

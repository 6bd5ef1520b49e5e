// The fixed-point field reader, the conversion of fields 1 and 2, and the
// data type code table.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "decode/DataTypeCodes.h"
#include "decode/Support_SRS.h"
#include "platform/Errors.h"
#include "support/AppFixture.h"

using namespace tavlo;

namespace {

struct TGoodField {
  const char* text;
  int32_t tenths;
};

void PrintTo(const TGoodField& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IConvertGood : public ::testing::TestWithParam<TGoodField> {};

TEST_P(IConvertGood, GivesTruncatedTenths) {
  EXPECT_EQ(IConvertFDDDDDD(GetParam().text), GetParam().tenths) << "field \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, IConvertGood,
    ::testing::Values(TGoodField{"000.00", 0}, TGoodField{"999.99", 9999}, TGoodField{"021.47", 214},
                      TGoodField{"021.40", 214},   // the hundredths are dropped, not rounded
                      TGoodField{"021.49", 214},   // ... even when they would round up
                      TGoodField{"123.45", 1234}, TGoodField{"000.09", 0},
                      TGoodField{"021,47", 214},   // position 4 is never read
                      TGoodField{"021 47", 214}, TGoodField{"021-47", 214}, TGoodField{"021\xE9" "47", 214},
                      TGoodField{"021.479", 214},  // nothing after position 6 is read
                      TGoodField{"021.47xyz!", 214}));

class IConvertBad : public ::testing::TestWithParam<std::string> {};

// The error text must let a user find the field on the page: it quotes the
// field exactly, whatever bytes it holds.
TEST_P(IConvertBad, RaisesConversionErrorNamingTheField) {
  const std::string field = GetParam();
  try {
    IConvertFDDDDDD(field);
    FAIL() << "no error for \"" << field << "\"";
  } catch (const EConvertError& e) {
    EXPECT_NE(std::string(e.what()).find("\"" + field + "\""), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, IConvertBad,
                         ::testing::Values(std::string(" 21.47"),  // blank at position 1
                                           std::string("-21.47"),  // no sign accepted
                                           std::string("+21.47"), std::string("021.4"),  // position 6 missing
                                           std::string("12a.45"), std::string("0214.7"),  // point in the wrong place
                                           std::string("021.4 "), std::string(""), std::string("0"),
                                           std::string("02\xE9.47"), std::string("021.4\xFF"),
                                           std::string("O21.47")));

// Two adjacent fields on the first cut; the second conversion only runs when
// the first succeeded, and a failure leaves the entry it was writing alone.
class CalcIntegerEquivTest : public test::AppFixture {
protected:
  void SetUp() override {
    AppFixture::SetUp();
    Create();
    F().iDatumForPlotPoint.fill(-7);
  }
};

TEST_F(CalcIntegerEquivTest, ConvertsFieldsOneAndTwoOnly) {
  F().sDatumFrmServer = {"111.11", "021.47", "065.20", "333.33", "444.44", "", "", ""};
  F().CalcIntegerEquiv(0);
  EXPECT_EQ(F().iDatumForPlotPoint[1], 214);
  EXPECT_EQ(F().iDatumForPlotPoint[2], 652);
  for (int n : {0, 3, 4, 5, 6, 7}) EXPECT_EQ(F().iDatumForPlotPoint[n], -7) << "entry " << n;
}

TEST_F(CalcIntegerEquivTest, BadFieldTwoKeepsFieldOneResultAndOldFieldTwo) {
  F().sDatumFrmServer[1] = "021.47";
  F().sDatumFrmServer[2] = "06x.20";
  EXPECT_THROW(F().CalcIntegerEquiv(0), EConvertError);
  EXPECT_EQ(F().iDatumForPlotPoint[1], 214);
  EXPECT_EQ(F().iDatumForPlotPoint[2], -7);
}

TEST_F(CalcIntegerEquivTest, BadFieldOneChangesNeitherEntry) {
  F().sDatumFrmServer[1] = "21.47";
  F().sDatumFrmServer[2] = "065.20";
  EXPECT_THROW(F().CalcIntegerEquiv(0), EConvertError);
  EXPECT_EQ(F().iDatumForPlotPoint[1], -7);
  EXPECT_EQ(F().iDatumForPlotPoint[2], -7);
}

// The conversion does not depend on the channel's data type code.
TEST_F(CalcIntegerEquivTest, SameForEveryDataTypeCode) {
  for (uint8_t code : {0, 1, 2, 9}) {
    F().bPDataTypeCode.fill(code);
    F().sDatumFrmServer[1] = "123.45";
    F().sDatumFrmServer[2] = "999.99";
    F().CalcIntegerEquiv(0);
    EXPECT_EQ(F().iDatumForPlotPoint[1], 1234) << "code " << int(code);
    EXPECT_EQ(F().iDatumForPlotPoint[2], 9999) << "code " << int(code);
  }
}

struct TCodeRow {
  uint8_t code;
  uint8_t constant;
  const char* abbr;
  const char* shortText;
  const char* longText;
};

TEST(DataTypeCodes, TableHoldsEveryNamedText) {
  EXPECT_STREQ(KDaTyCodeVer, "a.00");
  EXPECT_EQ(KDaTyCodeMaxIndex, 2);
  const TCodeRow rows[] = {
      {0, KDaTyCode00, "Co4", "Counter or Analog- 4 digit", "Counter or Analog value: 4 decimal digits- eg 0000-9999"},
      {1, KDaTyCode01, "TC2", "Tture C decis", "Tture- C milli degrees eg -2215 for -22.15"},
      {2, KDaTyCode02, "D24", "Digital- 2 state- 4 digits", "Four decimal digits- coding 2 states implied"},
  };
  const char* const abbrs[] = {KDaTyCode00Abbr, KDaTyCode01Abbr, KDaTyCode02Abbr};
  const char* const shorts[] = {KDaTyCode00StrSh, KDaTyCode01StrSh, KDaTyCode02StrSh};
  const char* const longs[] = {KDaTyCode00StrLng, KDaTyCode01StrLng, KDaTyCode02StrLng};
  for (const TCodeRow& r : rows) {
    SCOPED_TRACE("code " + std::to_string(r.code));
    EXPECT_EQ(r.constant, r.code);
    EXPECT_STREQ(abbrs[r.code], r.abbr);
    EXPECT_STREQ(shorts[r.code], r.shortText);
    EXPECT_STREQ(longs[r.code], r.longText);
    EXPECT_STREQ(DataTypeLongText(r.code), r.longText);
  }
  EXPECT_STREQ(KDaTyCodeUnknownAbbr, "Unk");
  EXPECT_STREQ(KDaTyCodeUnknownStrSh, "Unknown DataTypeCode");
  EXPECT_STREQ(KDaTyCodeUnknownStrLng, "Unknown DataTypeCode encountered");
  for (uint8_t code : {3, 4, 100, 255}) EXPECT_STREQ(DataTypeLongText(code), KDaTyCodeUnknownStrLng) << int(code);
}

// The header the first activation writes shows the long texts of the defined
// codes, and for each of parameters 0..3 the code-1 text or " zz".
class HarvestHeaderCodes : public test::AppFixture {};

TEST_F(HarvestHeaderCodes, ShowsDefinedTextsAndEachParametersCode) {
  WriteSettings("[OtherParamSettings]\r\nDataTypeCode 0=0\r\nDataTypeCode 2=2\r\nDataTypeCode 3=7\r\n");
  Start();
  const auto& lines = F().meDataHarvest->Lines();
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "=== Defined data types:");
  EXPECT_EQ(lines[1], std::string("0: ") + KDaTyCode00StrLng);
  EXPECT_EQ(lines[2], std::string("1: ") + KDaTyCode01StrLng);
  EXPECT_EQ(lines[3], std::string("2: ") + KDaTyCode02StrLng);
  EXPECT_EQ(lines[4], "=== Parameter settings:");
  EXPECT_EQ(lines[5], "0:  zz");
  EXPECT_EQ(lines[6], std::string("1: ") + KDaTyCode01StrLng);
  EXPECT_EQ(lines[7], "2:  zz");
  EXPECT_EQ(lines[8], "3:  zz");
  EXPECT_EQ(lines[9], "In each record... if this line has been kept up to date!...");
}

}  // namespace

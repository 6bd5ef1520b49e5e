// What the viewer hands on: CSV rows byte for byte, and a PNG whose pixels
// show the day line, the six-hour lines, a run's start, the readings and the
// gap of an outage where the clock puts them.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdio>
#include <iterator>
#include <vector>
#include <fstream>
#include <map>

#include "decode/Channels.h"
#include "history/HistoryCsv.h"
#include "history/HistoryLog.h"
#include "history/HistoryPlot.h"
#include "platform/FileSystem.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

Lines OnlyChannel1IsTemperature() {
  return {"0:  zz", "1: Tture- C milli degrees eg -2215 for -22.15", "2:  zz", "3:  zz"};
}

}  // namespace

TEST(HistoryCsv, WritesEveryRecordWithItsTimeUnitAndRun) {
  const TTimeZone utc("UTC0");
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt");
  Write(log, CrLf(Lines{"26c13x59,1,   12,    7"} + DefaultHeaderInFile() +
                  Lines{"26c14n05,1,-2215,   42", "26c14n05,1,   -5,   45", "26c14n06,1, 0123,   48", "bad line"} +
                  HeaderInFile(OnlyChannel1IsTemperature()) +
                  Lines{"27101a00,2,   17,    0", "27101a00,1,  100,    3"}));
  THistoryLog history;
  ASSERT_EQ(history.Open(log).status, THistoryReadStatus::Ok);

  const std::string csv = dir.file("out.csv");
  ASSERT_EQ(WriteHistoryCsv(history, INT64_MIN, INT64_MAX, csv), "");
  // Run 1's cycles 42, 45 and 48 are 18 s apart, and the third crossed into
  // the next minute: from 13:05:32 to 13:05:50 at most, placed in the middle
  // of what fits. A run's only record takes the middle of its minute.
  EXPECT_EQ(ReadFileBytes(csv),
            "time,channel,datum,value,unit,cycle,run,seconds,name,device\r\n"
            "2026-12-13T23:59:29+00:00,1,12,,,7,0,derived,,main\r\n"
            "2026-12-14T13:05:32+00:00,1,-2215,-22.15,C,42,1,derived,,main\r\n"
            "2026-12-14T13:05:50+00:00,1,-5,-0.05,C,45,1,derived,,main\r\n"
            "2026-12-14T13:06:08+00:00,1,0123,1.23,C,48,1,derived,,main\r\n"
            "2027-01-01T00:00:20+00:00,2,17,,,0,2,derived,,main\r\n"
            "2027-01-01T00:00:38+00:00,1,100,1.00,C,3,2,derived,,main\r\n");

  // A range takes the minutes from its start up to, not including, its end.
  ASSERT_EQ(WriteHistoryCsv(history, WallMinute(2026, 12, 14, 13, 5), WallMinute(2026, 12, 14, 13, 6), csv), "");
  EXPECT_EQ(ReadFileBytes(csv),
            "time,channel,datum,value,unit,cycle,run,seconds,name,device\r\n"
            "2026-12-14T13:05:32+00:00,1,-2215,-22.15,C,42,1,derived,,main\r\n"
            "2026-12-14T13:05:50+00:00,1,-5,-0.05,C,45,1,derived,,main\r\n");

  EXPECT_EQ(WriteHistoryCsv(history, INT64_MIN, INT64_MAX, dir.file("no/such/folder.csv")),
            "No such file or directory");
}

// Each datum as it was written, and its value where the channel is a
// temperature; each cycle count, across the hundreds the rows keep from the
// row before. Datums of up to four digits, their leading zeros and signs
// are put together differently from longer ones: both are here.
TEST(HistoryCsv, DatumsValuesAndCountsAsWritten) {
  const TTimeZone utc("UTC0");
  const struct {
    int channel;  // 1: a temperature, 2: a datum
    const char *datum, *cycles;  // as the record line has them
    const char *csvDatum, *csvValue, *csvCycles;
  } cases[] = {
      {1, "-2215", "    0", "-2215", "-22.15", "0"},
      {1, "   -5", "    7", "-5", "-0.05", "7"},
      {1, "   -0", "   99", "-0", "0.00", "99"},
      {1, "   +5", "  100", "+5", "0.05", "100"},
      {1, " 0007", "  101", "0007", "0.07", "101"},
      {1, " 0123", "  199", "0123", "1.23", "199"},
      {1, "    0", "  200", "0", "0.00", "200"},
      {1, "  100", "12345", "100", "1.00", "12345"},
      {1, "-9999", "12399", "-9999", "-99.99", "12399"},
      {1, "12345", "12400", "12345", "123.45", "12400"},
      {1, "00012", "12401", "00012", "0.12", "12401"},
      {1, "-10000", "1000000", "-10000", "-100.00", "1000000"},
      {2, "   42", "1000099", "42", "", "1000099"},
      {2, " 9999", "9999999", "9999", "", "9999999"},
      {2, "10000", "   -1", "10000", "", "-1"},
      {2, "-0012", " -100", "-0012", "", "-100"},
      {2, "    7", "   42", "7", "", "42"},
      // The first datums beyond 16 bits, then one within them again.
      {2, "32768", "   43", "32768", "", "43"},
      {1, "-32769", "   44", "-32769", "-327.69", "44"},
      {1, "  -17", "   45", "-17", "-0.17", "45"},
  };
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt");
  Lines lines = HeaderInFile(OnlyChannel1IsTemperature());
  int minute = 0;
  for (const auto& c : cases) {
    char stamp[16];
    // A minute each, so that no two share one.
    std::snprintf(stamp, sizeof stamp, "26c14%c%02d", 'a' + minute / 60, minute % 60);
    ++minute;
    lines.push_back(std::string(stamp) + "," + std::to_string(c.channel) + "," + c.datum + "," + c.cycles);
  }
  Write(log, CrLf(lines));
  THistoryLog history;
  ASSERT_EQ(history.Open(log).status, THistoryReadStatus::Ok);
  ASSERT_EQ(history.Count(), std::size(cases));
  const std::string csv = dir.file("out.csv");
  ASSERT_EQ(WriteHistoryCsv(history, INT64_MIN, INT64_MAX, csv), "");
  const std::string bytes = ReadFileBytes(csv);
  size_t at = bytes.find("\r\n") + 2;
  for (const auto& c : cases) {
    const size_t end = bytes.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string row = bytes.substr(at, end - at);
    at = end + 2;
    // time,channel,datum,value,unit,cycle,run,...
    std::vector<std::string> field;
    for (size_t from = 0, comma; (comma = row.find(',', from)) != std::string::npos || from <= row.size();
         from = comma + 1) {
      field.push_back(row.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
    }
    ASSERT_GE(field.size(), 7u) << row;
    EXPECT_EQ(field[1], std::to_string(c.channel)) << row;
    EXPECT_EQ(field[2], c.csvDatum) << row;
    EXPECT_EQ(field[3], c.csvValue) << row;
    EXPECT_EQ(field[4], c.channel == 1 ? "C" : "") << row;
    EXPECT_EQ(field[5], c.csvCycles) << row;
    EXPECT_EQ(field[6], "1") << row;
  }
  EXPECT_EQ(at, bytes.size());
}

// 16:00 to 08:00 on 800 pixels: readings until 20:00, an outage, a new run
// from 04:00. All readings are 20.00 degrees, so the line lies level.
TEST(HistoryPng, ShowsTimeLinesReadingsAndTheOutageAtTheirColumns) {
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt");
  Lines first = DefaultHeaderInFile(), second = DefaultHeaderInFile();
  for (int m = 16 * 60; m < 20 * 60; m += 1) {
    char stamp[16];
    snprintf(stamp, sizeof stamp, "26c14%c%02d", 'a' + m / 60, m % 60);
    first.push_back(std::string(stamp) + ",1, 2000,    0");
  }
  for (int m = 4 * 60; m <= 8 * 60; m += 1) {
    char stamp[16];
    snprintf(stamp, sizeof stamp, "26c15%c%02d", 'a' + m / 60, m % 60);
    second.push_back(std::string(stamp) + ",1, 2000,    0");
  }
  Write(log, CrLf(first + second));
  THistoryLog history;
  ASSERT_EQ(history.Open(log).status, THistoryReadStatus::Ok);

  THistoryPlot plot;
  plot.resize(800, 300);
  plot.ShowLog(&history);
  const int32_t from = WallMinute(2026, 12, 14, 16, 0), to = WallMinute(2026, 12, 15, 8, 0);
  plot.ShowMinutes(from, to);
  const std::string png = dir.file("view.png");
  ASSERT_TRUE(plot.savePng(QString::fromStdString(png)));
  const QImage image = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(image.size(), QSize(800, 300));

  const QRect area = plot.axisRect()->rect();
  auto column = [&](int hoursFrom16) {
    return area.left() + static_cast<int>(std::lround(area.width() * hoursFrom16 / 16.0));
  };
  auto colourAt = [&](int x, int y) { return image.pixel(x, y) & 0xFFFFFF; };
  // The readings' blue, smoothed into the white around it.
  ASSERT_EQ(plot.graph(0)->pen().color().rgb() & 0xFFFFFF, 0x1F5FBFu);
  auto isReading = [&](int x, int y) { return qBlue(image.pixel(x, y)) > qRed(image.pixel(x, y)) + 50; };
  auto hasLine = [&](int x) {
    for (int y = area.top(); y <= area.bottom(); ++y)
      if (isReading(x, y)) return true;
    return false;
  };
  const int midRow = area.top() + area.height() / 2;

  // Midnight, eight hours in: magenta from top to bottom (but for the
  // axis's tick marks).
  for (int y = area.top() + 20; y < area.bottom() - 8; y += 10)
    EXPECT_EQ(colourAt(column(8), y), THistoryPlot::kDayLine) << "row " << y;
  // 18:00 and 06:00: grey, away from the readings' row.
  for (int h : {2, 14}) {
    EXPECT_EQ(colourAt(column(h), area.top() + 30), THistoryPlot::kSixHourLine) << h;
    EXPECT_EQ(colourAt(column(h), area.bottom() - 10), THistoryPlot::kSixHourLine) << h;
  }
  // The readings: the level line at 17:00 and 07:00, in the middle rows.
  for (int h : {1, 15}) {
    bool near = false;
    for (int y = midRow - 3; y <= midRow + 3; ++y) near = near || isReading(column(h), y);
    EXPECT_TRUE(near) << h;
  }
  // The outage: nothing drawn from 20:00 to 04:00.
  for (int h : {5, 7, 9, 11}) EXPECT_FALSE(hasLine(column(h))) << h;
  // The second run's start at 04:00.
  int marked = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) marked += colourAt(column(12), y) == THistoryPlot::kRunStart;
  EXPECT_GT(marked, area.height() / 4);
}

namespace {

// A log of one run with format code channel 1 (a temperature) and three
// named channels in their own units, headed as Tavlo heads it.
std::string NamedChannelsLog() {
  Lines header = HeaderInFile(OnlyChannel1IsTemperature());
  for (const TChannelConfig& c :
       {TChannelConfig{0, "Air", "\xC2\xB0" "C", TChannelReader("json:/t"), {}, {}, {}},
        TChannelConfig{2, "Humidity", "%", TChannelReader("json:/rh"), {}, {}, {}},
        TChannelConfig{3, "Room \"A\" draught", "m/s", TChannelReader("json:/v"), {}, {}, {}}})
    header.push_back(ChannelHeaderLine(c));
  return CrLf(KPreamble + header +
              Lines{"26c14n05,1,-2215,   42", "26c14n05,0, 21.4,   42", "26c14n05,2, 65.3,   42",
                    "26c14n05,3, 0.25,   42", "26c14n06,1,-2216,   52", "26c14n06,0,21.45,   52",
                    "26c14n06,2,   66,   52", "26c14n06,3,0.375,   52"});
}

}  // namespace

TEST(HistoryCsv, NamedChannelsGiveTheirReadingUnitAndName) {
  const TTimeZone utc("UTC0");
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt");
  Write(log, NamedChannelsLog());
  THistoryLog history;
  ASSERT_EQ(history.Open(log).status, THistoryReadStatus::Ok);
  ASSERT_EQ(history.SkippedCount(), 0);
  const std::string csv = dir.file("out.csv");
  ASSERT_EQ(WriteHistoryCsv(history, INT64_MIN, INT64_MAX, csv), "");
  EXPECT_EQ(ReadFileBytes(csv),
            "time,channel,datum,value,unit,cycle,run,seconds,name,device\r\n"
            "2026-12-14T13:05:29+00:00,1,-2215,-22.15,C,42,1,derived,,main\r\n"
            "2026-12-14T13:05:29+00:00,0,21.4,21.4,\xC2\xB0" "C,42,1,derived,Air,main\r\n"
            "2026-12-14T13:05:29+00:00,2,65.3,65.3,%,42,1,derived,Humidity,main\r\n"
            "2026-12-14T13:05:29+00:00,3,0.25,0.25,m/s,42,1,derived,\"Room \"\"A\"\" draught\",main\r\n"
            "2026-12-14T13:06:29+00:00,1,-2216,-22.16,C,52,1,derived,,main\r\n"
            "2026-12-14T13:06:29+00:00,0,21.45,21.45,\xC2\xB0" "C,52,1,derived,Air,main\r\n"
            "2026-12-14T13:06:29+00:00,2,66,66,%,52,1,derived,Humidity,main\r\n"
            "2026-12-14T13:06:29+00:00,3,0.375,0.375,m/s,52,1,derived,\"Room \"\"A\"\" draught\",main\r\n");
}

TEST(HistoryPlot, EachNamedChannelIsALineOnItsUnitsAxis) {
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt");
  Write(log, NamedChannelsLog());
  THistoryLog history;
  ASSERT_EQ(history.Open(log).status, THistoryReadStatus::Ok);
  THistoryPlot plot;
  plot.resize(800, 300);
  plot.ShowLog(&history);

  std::map<QString, QCPAxis*> axisOf;
  for (int g = 0; g < plot.graphCount(); ++g) axisOf[plot.graph(g)->name()] = plot.graph(g)->valueAxis();
  const QString degrees = QString::fromUtf8("\u00B0C");
  ASSERT_EQ(axisOf.size(), 4u);
  ASSERT_TRUE(axisOf.count("channel 1, " + degrees));
  ASSERT_TRUE(axisOf.count("Air, " + degrees));
  ASSERT_TRUE(axisOf.count("Humidity, %"));
  ASSERT_TRUE(axisOf.count("Room \"A\" draught, m/s"));
  // Degrees C share the left axis; each other unit has one of its own.
  EXPECT_EQ(axisOf["channel 1, " + degrees], plot.yAxis);
  EXPECT_EQ(axisOf["Air, " + degrees], plot.yAxis);
  QCPAxis* humidity = axisOf["Humidity, %"];
  QCPAxis* speed = axisOf["Room \"A\" draught, m/s"];
  EXPECT_NE(humidity, speed);
  for (QCPAxis* axis : {humidity, speed}) {
    EXPECT_NE(axis, plot.yAxis);
    EXPECT_NE(axis, plot.yAxis2);
    EXPECT_TRUE(axis->visible());
  }
  EXPECT_EQ(humidity->label(), "%");
  EXPECT_EQ(speed->label(), "m/s");
  EXPECT_FALSE(plot.yAxis2->visible());  // nothing is "as logged"
  EXPECT_TRUE(plot.legend->visible());
  // Each axis fits its own readings.
  EXPECT_TRUE(humidity->range().contains(65.3) && humidity->range().contains(66));
  EXPECT_LT(humidity->range().size(), 10);
  EXPECT_TRUE(speed->range().contains(0.25) && speed->range().contains(0.375));
  EXPECT_TRUE(plot.yAxis->range().contains(-22.16) && plot.yAxis->range().contains(21.45));

  // Read anew, the same axes come back, no more.
  plot.ShowLog(&history);
  EXPECT_EQ(plot.axisRect()->axes(QCPAxis::atRight).size(), 3);
}

// A time names its offset from UTC, so winter and summer readings of a zone
// with daylight saving, or two logs from two zones, can be put in order.
TEST(HistoryCsv, TimesCarryTheirZonesOffset) {
  const TTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt");
  Write(log, CrLf(DefaultHeaderInFile() + Lines{"26114n05,1,-2215,    0", "26714n05,1,-2214,    3"}));
  THistoryLog read;
  ASSERT_EQ(read.Open(log, THistoryTail::Take).status, THistoryReadStatus::Ok);
  const std::string csv = dir.file("out.csv");
  ASSERT_EQ(WriteHistoryCsv(read, INT64_MIN, INT64_MAX, csv), "");
  const std::string out = ReadFileBytes(csv);
  EXPECT_NE(out.find("\n2026-01-14T13:05:"), std::string::npos) << out;
  EXPECT_NE(out.find("+01:00,1,-2215,"), std::string::npos) << out;
  EXPECT_NE(out.find("\n2026-07-14T13:05:"), std::string::npos) << out;
  EXPECT_NE(out.find("+02:00,1,-2214,"), std::string::npos) << out;
}

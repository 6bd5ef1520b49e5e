// Decoding inside the whole polling cycle: pages served by a real HTTP server
// on 127.0.0.1, the program's windows in temporary folders, the clock fixed
// at 14 December 2026, 13:05.
#include <gtest/gtest.h>

#include <QTest>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/tavlo_readings_u1.h"
#include "platform/FileSystem.h"
#include "support/AppFixture.h"
#include "support/LogTexts.h"
#include "support/LoopbackServer.h"

using namespace tavlo;

namespace {

const char* const KFmt1 = "<!--NeXtLiNe4QRXdf001-->";
const char* const KUnknownFormatBox = "debug- 08 Sep 18: Unrecognized \"case\" value. 16a12a.";

// A format-1 data line: the channel-1 datum at positions 9-13, the two
// fixed-point fields of the first cut at 16-21 and 23-28.
std::string DataLine(const std::string& datum5, const std::string& f1 = "021.47", const std::string& f2 = "065.20") {
  return "ABCD0123" + datum5 + ",," + f1 + "," + f2;
}

// The format-code line is line 5, the data line line 6 (the defaults).
std::string Page(const std::string& fmtLine, const std::string& dataLine) {
  return "<html>\r\n<head><title>Device</title></head>\r\n<body>\r\n<p>Readings</p>\r\n" + fmtLine + "\r\n" +
         dataLine + "\r\n</body></html>\r\n";
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

using test::KPreamble;
const std::vector<std::string> KHeader = test::DefaultHeaderInFile();

// The header as the pane holds it: with the blank line the flush drops.
constexpr int KPaneHeaderLines = 16;

std::string Pad5(int n) {
  std::string s = std::to_string(n);
  return s.size() < 5 ? std::string(5 - s.size(), ' ') + s : s;
}

class DecodeCycle : public test::AppFixture {
protected:
  void SetUp() override {
    AppFixture::SetUp();
    server_ = std::make_unique<test::TLoopbackServer>(
        test::TLoopbackReply(test::TLoopbackServer::response(200, Page(KFmt1, DataLine("-2215")))));
  }
  void TearDown() override {
    AppFixture::TearDown();
    server_.reset();
  }

  // Default settings apart from the host, which is the loopback server.
  void Settings(const std::string& moreMainElements = "") {
    WriteSettings("[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(server_->port()) + "\r\n" +
                  moreMainElements);
  }
  void Serve(const std::string& body) {
    server_->setReply(test::TLoopbackReply(test::TLoopbackServer::response(200, body)));
  }
  void Serve(const std::string& fmtLine, const std::string& dataLine) { Serve(Page(fmtLine, dataLine)); }

  std::string Log() const { return FileExists(WorkFile("DtLgTavlo.txt")) ? Read(WorkFile("DtLgTavlo.txt")) : ""; }
  const std::vector<std::string>& Pane() { return F().meDataHarvest->Lines(); }
  int Requests() const { return static_cast<int>(server_->requests().size()); }

  std::unique_ptr<test::TLoopbackServer> server_;
};

// A first run that logs -2215 in cycle 0 and -2214 in cycle 3, then closes,
// leaves exactly the example log; a second run appends its own header block
// and records straight after.
TEST_F(DecodeCycle, FirstRunWritesTheExampleLogAndASecondRunAppends) {
  Settings();
  Start();
  Serve(KFmt1, DataLine("-2215"));
  Tick();  // cycle 0: fetch due
  Serve(KFmt1, DataLine("-2214"));
  Tick();
  Tick();
  Tick();  // cycle 3: fetch due
  EXPECT_EQ(Requests(), 2);
  EXPECT_FALSE(FileExists(WorkFile("DtLgTavlo.txt"))) << "flushed before the pane held 30 lines";
  CloseMain();
  EXPECT_TRUE(boxes.empty()) << boxes.front();

  std::vector<std::string> expected = KPreamble;
  expected.insert(expected.end(), KHeader.begin(), KHeader.end());
  expected.push_back("26c14n05,1,-2215,    0");
  expected.push_back("26c14n05,1,-2214,    3");
  ASSERT_EQ(expected.size(), 22u);
  EXPECT_EQ(Log(), Crlf(expected));
  EXPECT_EQ(F().meDataHarvest->Count(), 0);

  // Second run, next morning, same folders.
  DestroyTavloForms();
  SetClock(TDateTime(QDate(2026, 12, 15), QTime(8, 30)));
  Start();
  Serve(KFmt1, DataLine("-2213"));
  Tick();
  Tick();
  Tick();
  Serve(KFmt1, DataLine("  17 "));  // not an integer: cycle 3 ends, count stays 3
  Tick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("\"  17 \""), std::string::npos) << boxes[0];
  Serve(KFmt1, DataLine("00017"));
  Tick();
  CloseMain();
  expected.insert(expected.end(), KHeader.begin(), KHeader.end());
  expected.push_back("26c15i30,1,-2213,    0");
  expected.push_back("26c15i30,1,00017,    3");
  EXPECT_EQ(Log(), Crlf(expected));
}

// The header fills 16 lines of the pane, so the first flush comes with the
// 14th record line and later ones with every 30th. A cycle that collects
// every time shows it: HowOften 1, or debug mode with the default cadence.
class FlushCadence : public DecodeCycle, public ::testing::WithParamInterface<bool> {};

TEST_P(FlushCadence, FirstWithThe14thRecordThenEvery30) {
  const bool debugMode = GetParam();
  Settings(debugMode ? "" : "HowOftenCrudeControl=1\r\n");
  Start();
  if (debugMode) {
    F().cbOperationSpeed->setChecked(true);
    ASSERT_TRUE(F().boDebugMode);
  }
  std::vector<std::string> expected = KPreamble;
  expected.insert(expected.end(), KHeader.begin(), KHeader.end());
  for (int i = 0; i < 13; ++i) Tick();
  EXPECT_EQ(F().meDataHarvest->Count(), KPaneHeaderLines + 13);
  EXPECT_FALSE(FileExists(WorkFile("DtLgTavlo.txt")));
  Tick();
  for (int i = 0; i < 14; ++i) expected.push_back("26c14n05,1,-2215," + Pad5(i));
  EXPECT_EQ(Log(), Crlf(expected));
  EXPECT_EQ(F().meDataHarvest->Count(), 0);

  for (int i = 0; i < 29; ++i) Tick();
  EXPECT_EQ(F().meDataHarvest->Count(), 29);
  EXPECT_EQ(Log(), Crlf(expected)) << "flushed before the pane held 30 lines";
  Tick();
  for (int i = 14; i < 44; ++i) expected.push_back("26c14n05,1,-2215," + Pad5(i));
  EXPECT_EQ(Log(), Crlf(expected));
  EXPECT_EQ(F().meDataHarvest->Count(), 0);
  EXPECT_EQ(F().liCycles, 44);
  EXPECT_EQ(Requests(), 44);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
}

INSTANTIATE_TEST_SUITE_P(Cadences, FlushCadence, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DebugMode" : "HowOften1"; });

// A page that cannot be decoded ends the cycle through the default error
// report: no record, no count, nothing flushed; the records already in the
// pane stay, and the next due cycle (the same count) tries again.
struct TBadPage {
  const char* name;
  std::string body;
  std::vector<std::string> boxParts;  // one text per box, in order, each found in its box
  int32_t plot1After;                 // iDatumForPlotPoint[1] and [2] after the failed cycle
  int32_t plot2After;
};

void PrintTo(const TBadPage& c, std::ostream* os) { *os << c.name; }

class BadPage : public DecodeCycle, public ::testing::WithParamInterface<TBadPage> {};

TEST_P(BadPage, EndsTheCycleAndTheNextDueCycleRetries) {
  const TBadPage& c = GetParam();
  Settings();
  Start();
  Tick();  // cycle 0 records -2215 (iDatumForPlotPoint 214 and 652)
  Tick();
  Tick();
  F().iDatumForPlotPoint[1] = 1111;
  F().iDatumForPlotPoint[2] = 2222;
  const std::vector<std::string> paneBefore = Pane();
  const std::string labelBefore = F().laCycles->Caption();
  ASSERT_EQ(F().liCycles, 3);

  Serve(c.body);
  Tick();
  ASSERT_EQ(boxes.size(), c.boxParts.size());
  for (size_t i = 0; i < boxes.size(); ++i)
    EXPECT_NE(boxes[i].find(c.boxParts[i]), std::string::npos) << "box " << i << ": " << boxes[i];
  EXPECT_EQ(Pane(), paneBefore);
  EXPECT_EQ(F().liCycles, 3);
  EXPECT_EQ(F().laCycles->Caption(), labelBefore);
  EXPECT_EQ(F().iDatumForPlotPoint[1], c.plot1After);
  EXPECT_EQ(F().iDatumForPlotPoint[2], c.plot2After);
  EXPECT_FALSE(FileExists(WorkFile("DtLgTavlo.txt")));

  boxes.clear();
  Tick();  // still count 3, so due again
  ASSERT_EQ(boxes.size(), c.boxParts.size()) << "the same page fails the same way";
  EXPECT_EQ(F().liCycles, 3);

  Serve(KFmt1, DataLine("-2214"));
  Tick();
  EXPECT_EQ(Requests(), 4);
  std::vector<std::string> expected = paneBefore;
  expected.push_back("26c14n05,1,-2214,    3");
  EXPECT_EQ(Pane(), expected);
  EXPECT_EQ(F().liCycles, 4);
  EXPECT_EQ(F().laCycles->Caption(), "Cycles: 4");
  EXPECT_EQ(F().iDatumForPlotPoint[1], 214);
  EXPECT_EQ(F().iDatumForPlotPoint[2], 652);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, BadPage,
    ::testing::Values(
        TBadPage{"Field1Blank", Page(KFmt1, DataLine("-2215", " 21.47")), {"\" 21.47\""}, 1111, 2222},
        TBadPage{"Field1Short", Page(KFmt1, "ABCD0123-2215,,021.4"), {"\"021.4\""}, 1111, 2222},
        TBadPage{"Field2Letter", Page(KFmt1, DataLine("-2215", "021.47", "06x.20")), {"\"06x.20\""}, 214, 2222},
        TBadPage{"Field2Signed", Page(KFmt1, DataLine("-2215", "021.47", "-65.20")), {"\"-65.20\""}, 214, 2222},
        TBadPage{"DatumNotInteger", Page(KFmt1, DataLine("12x45")), {"\"12x45\""}, 214, 652},
        TBadPage{"DatumSignThenBlank", Page(KFmt1, DataLine("+ 123")), {"\"+ 123\""}, 214, 652},
        TBadPage{"NoDataLine", "<html>\r\n<body>\r\n</body>\r\n", {"\"\""}, 1111, 2222},
        TBadPage{"UnknownFormat", Page("<!--nextline4qrxdf001-->", DataLine("-2215")),
                 {KUnknownFormatBox, "\"021.47\""}, 214, 652}),
    [](const auto& info) { return std::string(info.param.name); });

// The unrecognised-format message comes with every collected cycle, and no
// tick gets through while it is open: neither a direct tick nor the real
// timer running at a short interval.
TEST_F(DecodeCycle, UnknownFormatMessageInEveryCollectedCycleHoldsTicksBack) {
  Settings();
  Start();
  // Position 4 of a fixed-point field is never read, so 021947 converts (to
  // 214) and is also a plain integer: the cycle goes on to the record.
  Serve("<!-- some other device -->", DataLine("-2215", "021947"));
  bool timerTried = false;
  onBox = [&](const std::string&) {
    if (timerTried) return;
    timerTried = true;
    const int requestsBefore = Requests();
    const int32_t cyclesBefore = F().liCycles;
    F().Timer1->Tick();
    F().Timer1->SetInterval(10);
    EXPECT_TRUE(F().Timer1->Enabled());
    QTest::qWait(300);
    F().Timer1->SetEnabled(false);
    EXPECT_EQ(Requests(), requestsBefore);
    EXPECT_EQ(F().liCycles, cyclesBefore);
  };
  for (int i = 0; i < 7; ++i) Tick();
  EXPECT_TRUE(timerTried);
  EXPECT_EQ(boxes, (std::vector<std::string>{KUnknownFormatBox, KUnknownFormatBox, KUnknownFormatBox}));
  EXPECT_EQ(F().bFmtCode[0], 255);
  EXPECT_EQ(std::vector<std::string>(Pane().begin() + KPaneHeaderLines, Pane().end()),
            (std::vector<std::string>{"26c14n05,1,021947,    0", "26c14n05,1,021947,    3",
                                      "26c14n05,1,021947,    6"}));
  EXPECT_EQ(F().liCycles, 7);
  EXPECT_EQ(Requests(), 3);

  // The same timer, with no box open, does run cycles: what held it back
  // above was the box.
  F().Timer1->SetEnabled(true);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        if (F().liCycles < 8) return false;
        F().Timer1->SetEnabled(false);
        return true;
      },
      60000));
}

// Whatever 8-bit bytes the page holds come through unchanged wherever the
// page's text goes: the page copy, the raw-page pane, the readings pane and
// the channel fields. A byte can sit in the fixed-point fields' unread
// position 4, so even a page full of them is recorded.
TEST_F(DecodeCycle, EightBitBytesStayBytes) {
  Settings();
  Start();
  const std::string fmt = std::string(KFmt1) + "\xE9\xFF\x80";
  const std::string data = std::string("\xE9\xFF\x80\xA0") + "\xC3\xA9\xE9Z" + "-2215" + "\xFF\xFE" + "021\xB7" "47" +
                           "\xA4" + "065\xB7" "20" + "\x81\x9F\xFF tail";
  const std::string body = Page(fmt, data);
  Serve(body);
  Tick();
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_EQ(Read(WorkFile("TmpFrmWeb.txt")), body);
  ASSERT_GE(F().meRawFromDevice->Count(), 6);
  EXPECT_EQ(F().meRawFromDevice->Get(4), fmt);
  EXPECT_EQ(F().meRawFromDevice->Get(5), data);
  EXPECT_EQ(F().sDataFmtCodeN, fmt);
  EXPECT_EQ(F().sDataFrmDeviceN, data);
  const auto& readings = Tavlo_readings_f1->meReadings->Lines();
  ASSERT_GE(readings.size(), 2u);
  EXPECT_EQ(readings[readings.size() - 2], data + "/" + fmt);
  EXPECT_EQ(readings.back(), std::string("Sdatumx2, iD..forPlotx2: -2215, \xFF\xFE") + "02, 214, 652");
  EXPECT_EQ(F().sDatumFrmServer[0], "\xC3\xA9\xE9Z");
  EXPECT_EQ(F().sDatumFrmServer[3], "1\xB7" "47");
  EXPECT_EQ(Pane().back(), "26c14n05,1,-2215,    0");

  // A byte where a digit must be fails the cycle; the report quotes it as is.
  Serve(fmt, DataLine("-2215", "02\xE9.47"));
  Tick();
  Tick();
  Tick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("\"02\xE9.47\""), std::string::npos) << boxes[0];
  EXPECT_EQ(F().liCycles, 3);
}

// The cycle through the real timer: its tick reaches HeartOfCode, which
// fetches, decodes and records at every collected cycle.
TEST_F(DecodeCycle, TimerDrivesTheCycle) {
  Settings("HowOftenCrudeControl=1\r\n");
  Start();
  ASSERT_TRUE(F().Timer1->Enabled()) << "the first activation enables the timer";
  F().Timer1->SetInterval(20);
  const bool reached = QTest::qWaitFor(
      [&] {
        if (F().liCycles < 3) return false;
        F().Timer1->SetEnabled(false);
        return true;
      },
      60000);
  ASSERT_TRUE(reached) << "cycles run: " << F().liCycles;
  const int n = F().liCycles;
  std::vector<std::string> expected;
  for (int i = 0; i < n; ++i) expected.push_back("26c14n05,1,-2215," + Pad5(i));
  EXPECT_EQ(std::vector<std::string>(Pane().begin() + KPaneHeaderLines, Pane().end()), expected);
  EXPECT_EQ(F().laCycles->Caption(), "Cycles: " + std::to_string(n));
  EXPECT_EQ(Requests(), n);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
}

}  // namespace

// An inverter's page as JSON, read by name into channels beyond the page's
// eight: the 17-digit doubles are logged rounded and said once per channel
// for the run, never as a failed reading; a scaled reading and a switch's
// word are logged as their rule gives them, channel 31 with its number.
TEST_F(DecodeCycle, LongNumbersScaledReadingsAndWordsThroughTheCycle) {
  Settings(
      "HowOftenCrudeControl=1\r\n"
      "[Channels]\r\n"
      "Read 1=json:/Body/P_Grid\r\nName 1=Grid\r\nUnit 1=W\r\n"
      "Read 12=json:/Body/E_Total\r\nName 12=Energy\r\nUnit 12=kWh\r\nMultiply 12=0.001\r\n"
      "Read 31=json:/relays[id=sw2]/state\r\nName 31=Pump\r\nMap 31=ON:1,OFF:0\r\n");
  Start();
  Serve(R"({"Body": {"P_Grid": 557.33000000000004, "E_Total": 3084583.8405555557},
            "relays": [{"id": "sw1", "state": "OFF"}, {"id": "sw2", "state": "ON"}]})");
  Tick();
  Serve(R"({"Body": {"P_Grid": 12.100000000000001, "E_Total": 3084590.5},
            "relays": [{"id": "sw2", "state": "OFF"}, {"id": "sw1", "state": "ON"}]})");
  Tick();
  CloseMain();
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  const std::string log = Log();
  for (const char* line : {"Channel 1: Grid, W, json:/Body/P_Grid",
                           "Channel 12: Energy, kWh, logged as reading * 0.001, json:/Body/E_Total",
                           "Channel 31: Pump, , json:/relays[id=sw2]/state", "26c14n05,1,557.330000000000,    0",
                           "26c14n05,12,3084.58384055556,    0", "26c14n05,31,    1,    0",
                           "26c14n05,1,12.1000000000000,    1", "26c14n05,12,3084.5905,    1",
                           "26c14n05,31,    0,    1"})
    EXPECT_NE(log.find(std::string(line) + "\r\n"), std::string::npos) << line << "\n" << log;
  // Said as news, once per channel whatever the cycles bring.
  int grid = 0, energy = 0;
  for (const std::string& line : F().meLog->Lines()) {
    grid += line.find("channel 1 (Grid): 557.33000000000004 has more than 15 significant digits; logged as "
                      "557.330000000000") != std::string::npos;
    grid += line.find("channel 1 (Grid): 12.1") != std::string::npos;
    energy += line.find("channel 12 (Energy): 3084583.8405555557 * 0.001 has more than 15 significant digits; "
                        "logged as 3084.58384055556") != std::string::npos;
  }
  EXPECT_EQ(grid, 1) << ::testing::PrintToString(F().meLog->Lines());
  EXPECT_EQ(energy, 1) << ::testing::PrintToString(F().meLog->Lines());
  EXPECT_EQ(F().stats.errors, 0);
}

// The devices window: a card per device with its name, values, age and
// state, its chart filled from the device's data log at start, a click that
// opens the log in tavlo-history, its bounds kept in the settings file, and
// nothing drawn that did not change.
#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/DevicesWindow.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/ShownText.h"
#include "support/AppFixture.h"
#include "support/LoopbackServer.h"
#include "support/Screen.h"
#include "support/TempDir.h"
#include "text/RecordLine.h"
#include "support/DeviceValues.h"

using namespace tavlo;
using namespace tavlo::test;

// Failures show the text, not its code units.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Every age and log in these tests is counted from this fixed moment, so the expected texts are
// exact: a reading at KNow minus 12 s must show as "read 12 s ago".
const TDateTime KNow(QDate(2026, 12, 14), QTime(13, 5, 30));

// A data log as Tavlo writes it, with a record a minute for the last
// `hours` of channel 1 (hundredths of a degree) and of each named channel.
void WriteLog(const std::string& path, int hours, const std::vector<TChannelHeader>& named, double base) {
  // An empty `named` writes no channel header lines and gives channel 1 in hundredths; otherwise
  // each named channel gets a header line and its own records.
  std::string text =
      "DtLgTavlo.txt did not exist when\r\nTavlo launched, so program created this.\r\n"
      "It started as an empty file, but would \r\nhave acquired headings and data soon.\r\n---\r\n"
      "=== Defined data types:\r\n0: Counter or Analog value: 4 decimal digits- eg 0000-9999\r\n"
      "1: Tture- C milli degrees eg -2215 for -22.15\r\n2: Four decimal digits- coding 2 states implied\r\n"
      "=== Parameter settings:\r\n0:  zz\r\n1: Tture- C milli degrees eg -2215 for -22.15\r\n2:  zz\r\n3:  zz\r\n"
      "In each record... if this line has been kept up to date!...\r\n---\r\n"
      "The \"too many spaces\" are there to keep fields\r\nfixed width, with provision for how large they\r\n"
      "may become.\r\nDate/time stamp, Channel, Datum, liCycles\r\n";
  for (const TChannelHeader& c : named) text += BuildChannelHeaderLine(c) + "\r\n";
  // Counting m down puts the oldest record first and the newest one minute before KNow. With 8
  // hours that is 480 records, from 13:05:30 minus 480 minutes on; m also serves as the record's
  // last field.
  for (int m = hours * 60; m >= 1; --m) {
    const TDateTime t = KNow.addSecs(-60 * m);
    // A slow wave, so the chart has something to show.
    const double wave = std::sin(m / 40.0);
    // With base 21 the wave swings between 18 and 24, which is written as whole hundredths from
    // 1800 to 2400, without a decimal point.
    if (named.empty())
      text += BuildRecordLine(t, 1, std::to_string(static_cast<int>(std::lround((base + 3 * wave) * 100))), m) + "\r\n";
    for (size_t i = 0; i < named.size(); ++i) {
      char datum[32];
      // Each channel has a level of its own, and every second one swings the other way. With base
      // 10 the levels are 10, 20 and 30, each plus or minus 4, so the ranges do not overlap and a
      // mixed-up channel or axis shows in the numbers.
      std::snprintf(datum, sizeof datum, "%.1f", base * (i + 1) + 4 * wave * (i % 2 ? -1 : 1));
      text += BuildRecordLine(t, named[i].channel, datum, m) + "\r\n";
    }
  }
  WriteFileAtomically(path, text);
}

// Runs the window alone, without the main form: a test hands it views and readings, moves `clock`
// by hand and reads the cards back. The program folder and the log folder are temporary ones.
class DevicesWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    clock = KNow;
    // The hook reads `clock` at each call, so a test moves time on by assigning to it, without
    // setting the hook again.
    SetClockForTests([this] { return clock; });
    SetExeDirForTests(exeDir.path());
  }
  void TearDown() override {
    // The window goes first, while the test clock is still in place for it. The hook holds `this`,
    // so it must be taken out before the fixture is destroyed, or a later call would reach a dead
    // object.
    window.reset();
    SetClockForTests(nullptr);
    SetExeDirForTests("");
  }

  // The first device answering with a cut temperature; a freezer failing; a
  // weather station backing off with an alert; a new device waiting.
  std::vector<TDeviceView> FourDevices() {
    TDeviceView main;
    main.name = KMainDeviceName;
    main.url = "127.0.0.1:8080/index.htm";
    main.state = TDeviceState::Answering;
    main.channels = {{1, "Channel 1", ""}};
    // The datum is in hundredths of a degree and the unit is empty, yet the card is expected to
    // show 21.47 and °C: the conversion is the window's work, not the view's.
    main.last = Reading(KMainDeviceName, KNow.addSecs(-12), {Value(1, "Channel 1", "", "2147", 1)});
    main.logPath = logs.file("DtLgTavlo.txt");

    TDeviceView freezer;
    freezer.name = "freezer";
    freezer.url = "127.0.0.1:8081/";
    freezer.state = TDeviceState::Failing;
    freezer.reason = "connection refused";
    freezer.channels = {{1, "Inside", "°C"}, {2, "Door", ""}};
    // 600 s is exactly ten minutes, so five seconds more still reads "10 min ago". The test of the
    // ticking ages depends on this.
    freezer.last =
        Reading("freezer", KNow.addSecs(-600), {Value(1, "Inside", "°C", "-18.5"), Value(2, "Door", "", "0")});
    freezer.logPath = logs.file("freezer/DtLgTavlo.txt");

    TDeviceView weather;
    weather.name = "weather";
    weather.url = "127.0.0.1:8082/";
    weather.state = TDeviceState::BackingOff;
    weather.askingSeconds = 48;
    weather.failuresInRow = 4;
    weather.alertsRaised = {"weather: Wind above 20 m/s"};
    weather.channels = {{2, "Wind", "m/s"}, {3, "Humidity", "%"}};
    // A value that could not be read: it has a reason but no datum, so the card shows a dash. The
    // tags in the reason are there to prove that a device's text is escaped.
    TChannelValue failed;
    failed.channel = 3;
    failed.name = "Humidity";
    failed.unit = "%";
    failed.reason = "no match for <b>Humidity</b>";
    // 7300 s is 2 h and 100 s, and the card is expected to say "read 2 h ago": the age is cut to
    // whole hours.
    weather.last = Reading("weather", KNow.addSecs(-7300), {Value(2, "Wind", "m/s", "21.25"), failed});
    weather.logPath = logs.file("weather/DtLgTavlo.txt");

    // Neither state, address nor last reading is set, so this view also checks what the defaults
    // show: "waiting for its first answer" and "no reading yet".
    TDeviceView fresh;
    fresh.name = "cellar";
    fresh.channels = {{1, "Air", "°C"}};
    fresh.logPath = logs.file("cellar/DtLgTavlo.txt");
    return {main, freezer, weather, fresh};
  }

  // Made at the first call, which comes after SetUp, so the test clock and program folder are in
  // place before the window exists. Later calls in the same test return the same window.
  TDevicesWindow& Window() {
    if (!window) {
      window = std::make_unique<TDevicesWindow>();
      window->onTrouble = [this](const std::string& t) { troubles.push_back(t); };
    }
    return *window;
  }

  static QString Hex(const QColor& c) { return c.name(); }

  TDateTime clock;
  TempDir exeDir, logs;
  std::unique_ptr<TDevicesWindow> window;
  // What the window reported through onTrouble, in order. Tests check both that it is empty and
  // that a trouble is said only once.
  std::vector<std::string> troubles;
};

TEST_F(DevicesWindowTest, EachCardShowsItsNameValuesAgeStateAndAlerts) {
  TDevicesWindow& w = Window();
  w.SetDevices(FourDevices());
  ASSERT_TRUE(ShowAndSettle(&w));
  EXPECT_EQ(w.windowTitle(), "Tavlo devices");
  // Inside this test the name hides the Value() helper that builds channel values; the readings
  // used here come ready made from FourDevices.
  struct Value {
    QString number, unit, name;
  };
  struct Case {
    const char* name;
    QString state;
    const char* colour;
    QString age;
    std::vector<Value> values;
    QString alerts;
  } cases[] = {
      {"main", "answering", "#1e8e3e", "read 12 s ago", {{"21.47", "°C", "Channel 1"}}, ""},
      {"freezer",
       "failing: connection refused",
       "#d93025",
       "read 10 min ago",
       {{"-18.5", "°C", "Inside"}, {"0", "", "Door"}},
       ""},
      {"weather",
       "backing off: asking every 48 s",
       "#e37400",
       "read 2 h ago",
       {{"21.25", "m/s", "Wind"}, {"—", "%", "Humidity"}},
       "weather: Wind above 20 m/s"},
      {"cellar", "waiting for its first answer", "#80868b", "no reading yet", {{"—", "°C", "Air"}}, ""},
  };
  // Stops the test on a wrong count, since the loop below uses one index for both the cards and
  // the cases. The same holds for the values of each card.
  ASSERT_EQ(w.Cards().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TDeviceCard* card = w.Cards()[i];
    EXPECT_EQ(card->NameLabel()->text(), c.name) << "device 0 first, then in the order given";
    EXPECT_EQ(card->StateLabel()->text(), QString::fromUtf8("● ") + c.state) << c.name;
    EXPECT_EQ(Hex(card->StateLabel()->palette().color(QPalette::WindowText)), c.colour) << c.name;
    EXPECT_EQ(card->AgeLabel()->text(), c.age) << c.name;
    ASSERT_EQ(card->Values().size(), c.values.size()) << c.name;
    for (size_t v = 0; v < c.values.size(); ++v) {
      EXPECT_EQ(card->Values()[v].number->text(), c.values[v].number) << c.name;
      EXPECT_EQ(card->Values()[v].unit->text(), c.values[v].unit) << c.name;
      EXPECT_EQ(card->Values()[v].name->text(), c.values[v].name) << c.name;
      // A Qt widget counts as visible only when its parents are shown too, so this check needs the
      // ShowAndSettle above.
      EXPECT_TRUE(card->Values()[v].number->isVisible()) << c.name;
    }
    EXPECT_EQ(card->AlertsLabel()->isVisible(), !c.alerts.isEmpty()) << c.name;
    EXPECT_EQ(card->AlertsLabel()->text(), c.alerts) << c.name;
  }
  // Why a channel has no value is one hover away, as the device said it.
  EXPECT_EQ(w.Card("weather")->Values()[1].number->toolTip(), "<qt>no match for &lt;b&gt;Humidity&lt;/b&gt;</qt>");
  // Names, units and alerts come from devices and settings files. With the plain text format a tag
  // in them is shown as typed, where Qt's automatic format could render it as markup.
  for (const TDeviceCard* card : w.Cards())
    for (QLabel* l : card->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  // The message is evaluated only when the expectation fails, which is when the list has an entry,
  // so troubles[0] is in range.
  EXPECT_TRUE(troubles.empty()) << troubles[0];
}

TEST_F(DevicesWindowTest, TheChartIsFilledFromTheDataLogAtStartAndEachUnitHasItsAxis) {
  std::vector<TDeviceView> views = FourDevices();
  // Eight hours are logged but the chart keeps six, so the count below also proves that the older
  // two hours are left out.
  WriteLog(views[0].logPath, 8, {}, 21);
  std::filesystem::create_directories(logs.file("weather"));
  // Channel 4 stands in the log's headers but not in the view's channels, so its curve and its
  // axis can come only from the log.
  WriteLog(views[2].logPath, 3, {{2, "Wind", "m/s", "json:/wind"}, {3, "Humidity", "%", "json:/h"},
                                 {4, "Pressure", "hPa", "json:/p"}}, 10);
  TDevicesWindow& w = Window();
  w.SetDevices(views);
  // One log a turn of the event loop.
  EXPECT_EQ(w.Card("main")->ChartPoints(1).size(), 1u);
  ASSERT_TRUE(ShowAndSettle(&w));
  // SetDevices only queues the logs, and the event loop reads them one by one. The points can be
  // counted only after the last is in; before that a card holds just its last reading.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Recent().Loading(); }, 2000));

  // Device 0: the last six hours of minutes, in degrees, and its last reading.
  const std::vector<TSeriesPoint> main = w.Card("main")->ChartPoints(1);
  // Six hours of minutes make 360 points. The bounds of 359 and 361 leave room for the record at
  // the edge of the window and for the last reading, which is not in the log.
  EXPECT_GE(main.size(), 6u * 60 - 1);
  EXPECT_LE(main.size(), 6u * 60 + 1);
  // The logged wave stays within 3 of 21 degrees; the extra 0.01 covers the rounding to
  // hundredths.
  EXPECT_NEAR(main.front().value, 21, 3.01);
  EXPECT_DOUBLE_EQ(main.back().value, 21.47);
  EXPECT_DOUBLE_EQ(main.back().key, WallKey(KNow.addSecs(-12)));
  QCustomPlot* plot = w.Card("main")->Chart();
  EXPECT_EQ(plot->yAxis->label(), "°C");
  EXPECT_FALSE(plot->yAxis2->visible());
  // The time axis ends at the newest reading and shows the last six hours.
  EXPECT_NEAR(plot->xAxis->range().upper - plot->xAxis->range().lower, 6 * 3600 + 60, 1);
  EXPECT_GE(plot->xAxis->range().upper, main.back().key);

  // The weather station: three units, three axes; the first on the left.
  const TDeviceCard* weather = w.Card("weather");
  // The log, and its last reading, which the log does not hold.
  EXPECT_EQ(weather->ChartPoints(2).size(), 3u * 60 + 1);
  // One point fewer than channel 2, because the last reading has no value for channel 4: 180
  // logged minutes and nothing after them.
  EXPECT_EQ(weather->ChartPoints(4).size(), 3u * 60);
  // Channel 4 is the third one named, so its level is 10 * 3 = 30 with a swing of 4; the 0.01
  // covers the rounding to one decimal.
  EXPECT_NEAR(weather->ChartPoints(4).back().value, 30, 4.01);
  QCustomPlot* wp = weather->Chart();
  EXPECT_EQ(wp->yAxis->label(), "m/s");
  EXPECT_TRUE(wp->yAxis2->visible());
  EXPECT_EQ(wp->yAxis2->label(), "%");
  // The units take their axes in channel order: m/s on the left, % on the first right axis, and
  // hPa on a further right axis that yAxis2 does not reach, hence the lookup by side.
  const QList<QCPAxis*> right = wp->axisRect()->axes(QCPAxis::atRight);
  ASSERT_EQ(right.size(), 2);
  EXPECT_EQ(right[1]->label(), "hPa");
  // Each axis spans its own unit's values.
  EXPECT_LT(wp->yAxis->range().lower, 6.5);
  // The logged pressure lies between 26 and 34 and the wind goes down to about 6. A shared scale
  // would have to start near 6, so a lower end above 20 shows that the axes are scaled apart.
  EXPECT_GT(right[1]->range().lower, 20);

  // A device without a log yet: only its last reading, and no trouble.
  EXPECT_EQ(w.Card("freezer")->ChartPoints(1).size(), 1u);
  EXPECT_TRUE(w.Card("cellar")->ChartPoints(1).empty());
  EXPECT_TRUE(troubles.empty()) << troubles[0];
}

TEST_F(DevicesWindowTest, AnUnreadableLogIsSaidOnceAndTheCardStillShows) {
  std::vector<TDeviceView> views = FourDevices();
  std::filesystem::create_directories(views[1].logPath);  // a folder where the log should be
  TDevicesWindow& w = Window();
  w.SetDevices(views);
  // The second call and the LoadLogsNow after it give the window more chances to report the same
  // log, and still one trouble is expected.
  w.SetDevices(views);
  w.LoadLogsNow();
  ASSERT_EQ(troubles.size(), 1u);
  // rfind with position 0 looks only at the start of the text, so this is a test for the prefix:
  // the trouble must begin with the device's name.
  EXPECT_EQ(troubles[0].rfind("freezer: its data log", 0), 0u) << troubles[0];
  EXPECT_EQ(w.Card("freezer")->ChartPoints(1).size(), 1u);
}

TEST_F(DevicesWindowTest, ReadingsGoOnTheChartBoundedInTimeAndNumber) {
  TDevicesWindow& w = Window();
  std::vector<TDeviceView> views = FourDevices();
  w.SetDevices(views);
  // 5000 readings a second apart cover about 83 minutes, all within the six hours of the chart.
  // Time removes none of them, so the number of points left is decided by KCardPointsMax alone.
  const TDateTime start = KNow.addSecs(-5 * 3600);
  for (int i = 0; i < 5000; ++i)
    w.AddReading(Reading("freezer", start.addSecs(i), {Value(1, "Inside", "°C", "-18"), Value(2, "Door", "", "1")}));
  EXPECT_EQ(w.Card("freezer")->ChartPoints(1).size(), KCardPointsMax);
  EXPECT_EQ(w.Card("freezer")->ChartPoints(2).size(), KCardPointsMax);
  // Hours later, what is older than the chart shows has gone; a reading of
  // a device without a card is left alone.
  w.AddReading(Reading("freezer", KNow.addSecs(8 * 3600), {Value(1, "Inside", "°C", "-17")}));
  w.AddReading(Reading("nobody", KNow, {Value(1, "X", "", "1")}));
  // The new reading is more than eight hours after every earlier one of the freezer, so it alone
  // remains. The main card is untouched, as each card trims by its own readings.
  EXPECT_EQ(w.Card("freezer")->ChartPoints(1).size(), 1u);
  EXPECT_EQ(w.Card("main")->ChartPoints(1).size(), 1u);
}

TEST_F(DevicesWindowTest, NothingIsDrawnWhileHiddenAndTheChartOnceWhenItShows) {
  TDevicesWindow& w = Window();
  w.SetDevices(FourDevices());
  // What a new chart queues for itself as it is made (an empty picture).
  Settle();
  // The spies are set after the charts' first own drawing has run, so what they count is caused by
  // the steps below.
  QSignalSpy freezerDrawn(w.Card("freezer")->Chart(), &QCustomPlot::afterReplot);
  QSignalSpy mainDrawn(w.Card("main")->Chart(), &QCustomPlot::afterReplot);
  for (int i = 1; i <= 3; ++i)
    w.AddReading(Reading("freezer", KNow.addSecs(6 * i), {Value(1, "Inside", "°C", "-18")}));
  Settle();
  EXPECT_EQ(freezerDrawn.count(), 0);
  ASSERT_TRUE(ShowAndSettle(&w));
  // Showing the window may draw a chart more than once, through layout and resizing, so the count
  // is kept as a base and the next check asks for exactly one more.
  const int shown = freezerDrawn.count();
  EXPECT_GE(shown, 1);
  w.AddReading(Reading("freezer", KNow.addSecs(30), {Value(1, "Inside", "°C", "-18")}));
  w.AddReading(Reading("freezer", KNow.addSecs(36), {Value(1, "Inside", "°C", "-18")}));
  Settle();
  EXPECT_EQ(freezerDrawn.count(), shown + 1) << "two readings in one turn of the loop are drawn once";
  w.hide();
  const int main = mainDrawn.count();
  w.AddReading(Reading("main", KNow.addSecs(6), {Value(1, "Channel 1", "", "2150", 1)}));
  Settle();
  EXPECT_EQ(mainDrawn.count(), main);
}

TEST_F(DevicesWindowTest, ACardScrolledOutOfViewDrawsWhenItComesBack) {
  TDevicesWindow& w = Window();
  // The height must be too small for four cards, or the last one would be in view from the start
  // and the test would prove nothing; the visibleRegion check below guards this.
  w.resize(520, 400);
  w.SetDevices(FourDevices());
  ASSERT_TRUE(ShowAndSettle(&w));
  TDeviceCard* last = w.Cards().back();
  ASSERT_TRUE(last->visibleRegion().isEmpty()) << "the fourth card is below the window's height";
  QSignalSpy drawn(last->Chart(), &QCustomPlot::afterReplot);
  w.AddReading(Reading("cellar", KNow, {Value(1, "Air", "°C", "12.5")}));
  Settle();
  EXPECT_EQ(drawn.count(), 0);
  auto* scroll = w.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(last);
  Settle();
  EXPECT_FALSE(last->visibleRegion().isEmpty());
  // One drawing, not one for each missed reading: the point was stored when it came, and only the
  // drawing waited for the card to come into view.
  EXPECT_EQ(drawn.count(), 1);
  EXPECT_EQ(last->ChartPoints(1).size(), 1u);
}

TEST_F(DevicesWindowTest, TheAgesTickEachSecondAndOnlyTheAgeLabelsAreDrawn) {
  TDevicesWindow& w = Window();
  w.SetDevices(FourDevices());
  ASSERT_TRUE(ShowAndSettle(&w));
  // `ages` has one log per card in card order, so ages[0] is the main device and ages[1] the
  // freezer. `others` collects what must stay still: charts, names, states and values.
  std::vector<std::unique_ptr<TPaintLog>> others, ages;
  for (TDeviceCard* c : w.Cards()) {
    ages.push_back(std::make_unique<TPaintLog>(c->AgeLabel()));
    others.push_back(std::make_unique<TPaintLog>(c->Chart()));
    others.push_back(std::make_unique<TPaintLog>(c->NameLabel()));
    others.push_back(std::make_unique<TPaintLog>(c->StateLabel()));
    for (const TDeviceCard::TValueSlot& v : c->Values()) others.push_back(std::make_unique<TPaintLog>(v.number));
  }
  // Only the test clock jumps. The main reading goes from 12 s to 17 s old, while the freezer's
  // goes from 600 s to 605 s and keeps its text.
  clock = KNow.addSecs(5);
  // The window's own timer, not a call.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Card("main")->AgeLabel()->text() == "read 17 s ago"; }, 2500));
  Settle();
  EXPECT_FALSE(ages[0]->regions.empty());
  EXPECT_TRUE(ages[1]->regions.empty()) << "10 min ago is still 10 min ago: not drawn again";
  for (const auto& p : others) EXPECT_TRUE(p->regions.empty());
  // Hidden, the timer stands still.
  w.hide();
  clock = KNow.addSecs(50);
  // Longer than the one second between ticks, so a timer still running would have changed the
  // label by now. The reading is 62 s old at this point, which is why showing the window again
  // gives "1 min ago".
  QTest::qWait(1200);
  EXPECT_EQ(w.Card("main")->AgeLabel()->text(), "read 17 s ago");
  ASSERT_TRUE(ShowAndSettle(&w));
  EXPECT_EQ(w.Card("main")->AgeLabel()->text(), "read 1 min ago");
}

TEST_F(DevicesWindowTest, AChangedDeviceRedrawsItsOwnCardOnly) {
  TDevicesWindow& w = Window();
  std::vector<TDeviceView> views = FourDevices();
  w.SetDevices(views);
  ASSERT_TRUE(ShowAndSettle(&w));
  std::vector<std::unique_ptr<TPaintLog>> cards;
  // The logs are in card order, so cards[1] watches the freezer, the one device changed below.
  for (TDeviceCard* c : w.Cards()) cards.push_back(std::make_unique<TPaintLog>(c));
  // The same views again: nothing to draw.
  w.SetDevices(views);
  Settle();
  for (const auto& p : cards) EXPECT_TRUE(p->regions.empty());
  views[1].state = TDeviceState::Answering;
  views[1].reason.clear();
  w.SetDevices(views);
  Settle();
  EXPECT_EQ(w.Card("freezer")->StateLabel()->text(), QString::fromUtf8("● answering"));
  EXPECT_FALSE(cards[1]->regions.empty());
  for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(cards[i]->regions.empty()) << w.Cards()[i]->View().name;
  // A device gone and one come: the cards follow the views.
  cards.clear();
  // With the weather station gone the cellar moves from index 3 to 2, and its new name makes it
  // another device to the window, so this one call covers a removal and an arrival. The paint logs
  // were dropped first, so none is left on a card that goes.
  views.erase(views.begin() + 2);
  views[2].name = "garage";
  w.SetDevices(views);
  ASSERT_EQ(w.Cards().size(), 3u);
  EXPECT_EQ(w.Card("weather"), nullptr);
  EXPECT_EQ(w.Cards()[2]->NameLabel()->text(), "garage");
}

TEST_F(DevicesWindowTest, AClickOnACardOpensThatDevicesLogInTheViewer) {
  // A stand-in viewer beside tavlo that notes what it was started with.
  const std::string said = exeDir.file("said.txt");
  // The script writes its arguments to a .part file and then renames it. The final name appears
  // only once the text is complete, so the test can wait for the file to exist and read it
  // straight away.
  WriteFileAtomically(exeDir.file("tavlo-history"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + said +
                                                        ".part' && mv '" + said + ".part' '" + said + "'\n");
  // Without the execute right the system could not start the script.
  std::filesystem::permissions(exeDir.file("tavlo-history"), std::filesystem::perms::owner_all);
  TDevicesWindow& w = Window();
  w.SetDevices(FourDevices());
  ASSERT_TRUE(ShowAndSettle(&w));
  TDeviceCard* weather = w.Card("weather");
  // On the chart, which passes the click to its card.
  QTest::mouseClick(weather, Qt::LeftButton, {}, weather->Chart()->geometry().center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return FileExists(said); }, 5000));
  // The script prints one argument per line, so this also proves that the log's path arrives as a
  // single argument, after --follow.
  EXPECT_EQ(ReadFileBytes(said), "--follow\n" + logs.file("weather/DtLgTavlo.txt") + "\n");
  EXPECT_TRUE(troubles.empty()) << troubles[0];

  // Without a viewer beside tavlo or on the PATH, the window says so.
  std::filesystem::remove(exeDir.file("tavlo-history"));
  const QByteArray path = qgetenv("PATH");
  // The search path now holds only the log folder, where no viewer is, so an installed
  // tavlo-history cannot be found and started.
  qputenv("PATH", QByteArray::fromStdString(logs.path()));
  QTest::mouseClick(w.Card("main"), Qt::LeftButton, {}, QPoint(10, 10));
  // Restored before the checks, because a failing ASSERT leaves the test at once and the changed
  // PATH would stay for the tests that follow.
  qputenv("PATH", path);
  ASSERT_EQ(troubles.size(), 1u);
  EXPECT_EQ(troubles[0], "The history viewer tavlo-history was not found beside tavlo or on the PATH.");
}

TEST_F(DevicesWindowTest, AScreenshotShowsEveryStateInItsColour) {
  std::vector<TDeviceView> views = FourDevices();
  // Drops the cellar, the one device without a reading, so the colour of the waiting state is not
  // looked for here.
  views.pop_back();
  WriteLog(views[0].logPath, 7, {}, 21);
  std::filesystem::create_directories(logs.file("freezer"));
  WriteLog(views[1].logPath, 7, {{1, "Inside", "°C", "json:/t"}, {2, "Door", "", "json:/d"}}, -9);
  std::filesystem::create_directories(logs.file("weather"));
  WriteLog(views[2].logPath, 5, {{2, "Wind", "m/s", "json:/wind"}, {3, "Humidity", "%", "json:/h"}}, 12);
  TDevicesWindow& w = Window();
  w.SetDevices(views);
  // Reads all the logs at once instead of one per turn of the event loop, so the charts are
  // complete when the picture is taken.
  w.LoadLogsNow();
  w.resize(520, 900);
  ASSERT_TRUE(ShowAndSettle(&w));
  QTest::qWait(50);
  // In this format a pixel reads back fully opaque, as QColor::rgb() does, so the two can be
  // compared as plain numbers.
  const QImage shot = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  // Saved only when the variable names a file, for a look at the window by eye; the checks do not
  // depend on it.
  if (const char* to = std::getenv("TAVLO_DEVICES_SCREENSHOT")) shot.save(to);
  // The dot before each state is drawn in the state's colour.
  for (const char* colour : {"#1e8e3e", "#d93025", "#e37400"}) {
    const QRgb want = QColor(colour).rgb();
    bool found = false;
    // An exact match is enough because the inside of the dot has the pure colour; only its
    // smoothed edge is blended with the background. The search stops at the first hit.
    for (int y = 0; y < shot.height() && !found; ++y)
      for (int x = 0; x < shot.width() && !found; ++x) found = shot.pixel(x, y) == want;
    EXPECT_TRUE(found) << colour;
  }
}

// ---- The bounds in the settings file -------------------------------------------

class DevicesWindowBounds : public AppFixture {};

TEST_F(DevicesWindowBounds, AreSavedAtCloseAndReadBackAtStart) {
  Start();
  // The program makes this window only when there are devices, and here there are none, so the
  // test puts one on the form itself to have its bounds saved at close.
  F().devicesWindow = new TDevicesWindow();
  F().devicesWindow->SetBounds(123, 45, 600, 500);
  CloseMain();
  const std::string ini = Read(ExeFile(KIniFileName));
  // Each key is looked for with its line end, so DevicesLeft=1234 would not pass for 123.
  for (const char* key : {"DevicesLeft=123\r\n", "DevicesTop=45\r\n", "DevicesWidth=600\r\n", "DevicesHeight=500\r\n"})
    EXPECT_NE(ini.find(key), std::string::npos) << key << ini;
  // The three windows' keys first, as they always were.
  EXPECT_LT(ini.find("GraphHeight="), ini.find("DevicesLeft="));
  const TSettings s = ReadSettingsFrom(TIniFile(ExeFile(KIniFileName)));
  EXPECT_EQ(s.devices.left, 123);
  EXPECT_EQ(s.devices.top, 45);
  EXPECT_EQ(s.devices.width, 600);
  EXPECT_EQ(s.devices.height, 500);
}

TEST_F(DevicesWindowBounds, ARunWithoutTheWindowWritesNoneOfItsKeys) {
  Start();
  CloseMain();
  const std::string ini = Read(ExeFile(KIniFileName));
  EXPECT_EQ(ini.find("Devices"), std::string::npos) << ini;
  EXPECT_NE(ini.find("GraphHeight="), std::string::npos);
  const TSettings s = ReadSettingsFrom(TIniFile(ExeFile(KIniFileName)));
  // With no keys in the file the settings fall back to the default size of 520 by 700.
  EXPECT_EQ(s.devices.width, 520);
  EXPECT_EQ(s.devices.height, 700);
}

}  // namespace

// ---- In the program ------------------------------------------------------------

class DevicesWindowRun : public AppFixture {
protected:
  void TearDown() override {
    // The shortened second is a setting of the whole process, so it is undone here and does not
    // reach the tests that run later.
    SetDeviceSecondMsForTests(0);
    AppFixture::TearDown();
  }
};

TEST_F(DevicesWindowRun, IsShownAtStartWithDevicesAndFollowsTheirFetches) {
  TLoopbackServer freezer(TLoopbackReply(TLoopbackServer::response(200, "{\"t\": -18.5}")));
  // Nobody listens on this port, so the first device's fetch is refused, and its card can be
  // expected to turn to "failing" below.
  WriteSettings("[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(TLoopbackServer::unusedPort()) + "\r\n");
  std::filesystem::create_directories(ExeFile("devices"));
  // The file's name without its ending becomes the device's name: "freezer" finds the card and
  // appears in the snapshot.
  WriteFileAtomically(ExeFile("devices/freezer.ini"), "[MainElements]\r\nIPAddr=" + freezer.url("") +
                                                          "\r\nPage=status.json\r\nEvery=1\r\n[Channels]\r\n"
                                                          "Read 1=json:/t\r\nName 1=Inside\r\nUnit 1=°C\r\n");
  // A device second lasts 100 ms from here, so Every=1 asks about ten times a second. It is set
  // before Start, so that the devices begin with it.
  SetDeviceSecondMsForTests(100);
  Start();
  TDevicesWindow* w = F().devicesWindow;
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  ASSERT_EQ(w->Cards().size(), 2u);
  EXPECT_EQ(w->Cards()[0]->NameLabel()->text(), "main");
  EXPECT_EQ(w->Cards()[0]->Values()[0].name->text(), "Channel 1");
  TDeviceCard* card = w->Card("freezer");
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->Values()[0].number->text() == "-18.5"; }, 5000))
      << card->Values()[0].number->text().toStdString();
  EXPECT_EQ(card->StateLabel()->text(), QString::fromUtf8("● answering"));
  EXPECT_EQ(card->Values()[0].unit->text(), "°C");
  EXPECT_FALSE(card->ChartPoints(1).empty());
  // The first device fails to answer: its card says so.
  Tick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Cards()[0]->StateLabel()->text().contains("failing"); }, 5000))
      << w->Cards()[0]->StateLabel()->text().toStdString();
  // The live page's cards are the window's.
  const TPublishSnapshot s = F().PublishSnapshot();
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[1].name, "freezer");
  ASSERT_EQ(s.deviceSeries.size(), 2u);
  // Stops here if the device has no series, as the next line takes its first channel and the last
  // of its points.
  ASSERT_FALSE(s.deviceSeries[1].empty());
  EXPECT_DOUBLE_EQ(s.deviceSeries[1][0].points.back().value, -18.5);
  CloseMain();
  EXPECT_NE(Read(ExeFile(KIniFileName)).find("DevicesWidth="), std::string::npos);
}

TEST_F(DevicesWindowRun, WithoutDevicesThereIsNoWindowAndNoCards) {
  Start();
  EXPECT_EQ(F().devicesWindow, nullptr);
  const TPublishSnapshot s = F().PublishSnapshot();
  EXPECT_TRUE(s.devices.empty());
  EXPECT_TRUE(s.deviceSeries.empty());
}

TEST(DeviceCardsHeadless, TheLivePageShowsACardPerDeviceWithItsChartFromItsLog) {
  // A headless run with publishing: no window, the page's cards all the same.
  TempDir dir;
  // Counted up in the server's handler and read by the waiting test, hence atomic. The answers are
  // 41, 42 and so on.
  std::atomic<int> served{0};
  TLoopbackServer counter([&](const std::string&) {
    return TLoopbackServer::response(200, "{\"n\": " + std::to_string(40 + ++served) + "}");
  });
  const int port = TLoopbackServer::unusedPort();
  WriteFileAtomically(dir.file("Tavloini.txt"), "[MainElements]\r\nIPAddr=127.0.0.1:" +
                                                   std::to_string(TLoopbackServer::unusedPort()) +
                                                   "\r\n[Publish]\r\nPort=" + std::to_string(port) + "\r\n");
  MakeFolders(dir.file("devices"));
  WriteFileAtomically(dir.file("devices/counter.ini"), "[MainElements]\r\nIPAddr=" + counter.url("") +
                                                           "\r\nPage=n.json\r\nEvery=1\r\n[Channels]\r\n"
                                                           "Read 2=json:/n\r\nName 2=Count\r\nUnit 2=pcs\r\n");
  // What an earlier run logged in the last hour.
  MakeFolders(dir.file("w/counter"));
  std::string log = "=== Defined data types:\r\n=== Parameter settings:\r\n0:  zz\r\n1:  zz\r\n"
                    "Date/time stamp, Channel, Datum, liCycles\r\nChannel 2: Count, pcs, json:/n\r\n";
  // The real time, not KNow: the program runs as a process of its own, which a clock set in the
  // test does not reach.
  const TDateTime now = TDateTime::currentDateTime();
  // From 60 down to 2 makes 59 records, a minute apart, the newest two minutes old. They are all
  // older than what this run will log, so the order in time holds.
  for (int m = 60; m >= 2; --m) log += BuildRecordLine(now.addSecs(-60 * m), 2, std::to_string(m), 60 - m) + "\r\n";
  WriteFileAtomically(dir.file("w/counter/DtLgTavlo.txt"), log);

  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Without a display the run has to manage without a window, and without NOTIFY_SOCKET it cannot
  // report to a service manager that may be running the tests.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "NOTIFY_SOCKET"})
    env.remove(v);
  p.setProcessEnvironment(env);
  p.start(TAVLO_EXE_PATH, {"--headless", "--cycle-ms", "250", "--dir", QString::fromStdString(dir.path() + "w"),
                           "--settings", QString::fromStdString(dir.file("Tavloini.txt"))});
  // Two answers rather than one: the devices ask a second apart, so by the second request the
  // first value has had time to reach the page.
  ASSERT_TRUE(QTest::qWaitFor([&] { return served >= 2; }, 15000)) << p.readAllStandardError().toStdString();
  auto get = [port](const std::string& path) {
    QProcess curl;
    curl.start("curl", {"-s", "-m", "5", QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + path)});
    // Longer than curl's own limit of 5 s, so curl normally ends by itself. A failed request gives
    // an empty text, which the checks below then report.
    curl.waitForFinished(8000);
    return curl.readAllStandardOutput().toStdString();
  };
  const std::string page = get("/"), json = get("/readings.json");
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(5000));

  for (const char* card : {"id=\"device-main\"", "id=\"device-counter\""})
    EXPECT_NE(page.find(card), std::string::npos) << card << "\n" << page;
  const size_t at = page.find("id=\"device-counter\"");
  // Cuts out the counter's card up to its closing tag, so that the checks below cannot be met by
  // text from the main device's card.
  const std::string counterCard = page.substr(at, page.find("</article>", at) - at);
  EXPECT_NE(counterCard.find("answering"), std::string::npos) << counterCard;
  EXPECT_NE(counterCard.find("Count"), std::string::npos);
  // The log's 59 minutes and this run's readings, on one line.
  const size_t points = counterCard.find("points=\"");
  ASSERT_NE(points, std::string::npos) << counterCard;
  // The 8 is the length of the attribute's name, equals sign and opening quote; the search for the
  // closing quote has to start behind them.
  const std::string line = counterCard.substr(points, counterCard.find('"', points + 8) - points);
  // A point is written as "x,y" with one comma, so commas count points: 59 from the log and at
  // least one from this run.
  EXPECT_GE(std::count(line.begin(), line.end(), ','), 59 + 1) << line;
  const QJsonArray devices = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["devices"].toArray();
  ASSERT_EQ(devices.size(), 2) << json;
  EXPECT_EQ(devices[1].toObject()["name"].toString(), "counter");
  EXPECT_EQ(devices[1].toObject()["state"].toString(), "answering");
}

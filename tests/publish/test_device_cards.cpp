// The devices at a glance on the live page and in readings.json, and the
// recent points their charts are drawn from: read back from a data log on
// disk, kept bounded, thinned for the page.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <fstream>
#include <regex>

#include "publish/DeviceCards.h"
#include "publish/PublishFixture.h"
#include "publish/PublishFormats.h"
#include "publish/PublishServer.h"
#include "support/TempDir.h"
#include "text/RecordLine.h"
#include "support/DeviceValues.h"

namespace tavlo::test {
namespace {

// The 30 seconds matter: a log record's stamp stops at the minute ("26c14n05"), so a point read
// back from a log cannot carry this exact time, while a point added from a reading can. The axis,
// age and local time checks below are worked out from this moment.
const TDateTime KNow(QDate(2026, 12, 14), QTime(13, 5, 30));

// The first device answering with a cut temperature, a freezer failing, a
// weather station backing off with an alert raised: every text of the
// last one from outside and hostile.
std::vector<TDeviceView> ThreeDevices() {
  TDeviceView main;
  main.name = KMainDeviceName;
  main.url = "127.0.0.1:8080/index.htm";
  main.state = TDeviceState::Answering;
  main.channels = {{1, "Channel 1", ""}};
  // The datum stays as logged, "2147", and the unit is empty. The page and JSON tests expect 21.47
  // °C from it, so the conversion and the unit must come from the value's type and not from these
  // texts.
  main.last = Reading(KMainDeviceName, KNow.addSecs(-12), {Value(1, "Channel 1", "", "2147", 1)});

  TDeviceView freezer;
  freezer.name = "freezer";
  freezer.url = "127.0.0.1:8081/";
  freezer.state = TDeviceState::Failing;
  freezer.reason = "connection refused";
  freezer.failuresInRow = 1;
  freezer.channels = {{1, "Inside", "°C"}};
  // A failing device keeps its last good reading, here ten minutes old, so its card has to show
  // the reason and the old value together.
  freezer.last = Reading("freezer", KNow.addSecs(-600), {Value(1, "Inside", "°C", "-18.5")});

  TDeviceView weather;
  weather.name = "weather";
  weather.url = "127.0.0.1:8082/<b>";
  weather.state = TDeviceState::BackingOff;
  weather.everySeconds = 6;
  weather.askingSeconds = 48;
  weather.reason = "status 500 \"</article><script>alert(1)</script>\"";
  weather.failuresInRow = 4;
  weather.alertsRaised = {"weather: Wind <above> 20 & rising"};
  weather.channels = {{2, "Wind<i>", "m/s\"'"}, {3, "Humidity", "%"}};
  // A channel that gave no value: the datum is left unset and the reason says why. The page must
  // show a dash with the reason as its title, and the JSON a null value with the reason beside it.
  TChannelValue failed;
  failed.channel = 3;
  failed.name = "Humidity";
  failed.unit = "%";
  failed.reason = "no match for <pattern>";
  weather.last = Reading("weather", KNow.addSecs(-7200), {Value(2, "Wind<i>", "m/s\"'", "12.25"), failed});
  return {main, freezer, weather};
}

// Builds the snapshot the page and JSON tests share. The order matters: SetDevices makes the
// devices known and brings in their last readings, LoadNext is called until it returns false, and
// the freezer's readings are added before ForPage takes the series for the page.
TPublishSnapshot WithDevices() {
  TPublishSnapshot s;
  s.version = "0.1";
  s.watchedUrl = "127.0.0.1:8080/index.htm";
  s.devices = ThreeDevices();
  // Ages on the cards are counted from this time and not from the computer's clock, which keeps
  // "read 12 s ago" the same on every run.
  s.msNow = KNow.toMSecsSinceEpoch();
  TRecentReadings recent;
  recent.SetDevices(s.devices);
  std::string device, trouble;
  while (recent.LoadNext(WallKey(KNow), device, trouble)) EXPECT_EQ(trouble, "") << device;
  // The readings go in newest first, from 660 s back to 2400 s back, behind the last reading at
  // 600 s. The chart test wants x to grow along the line, so it also checks that points arriving
  // out of order end up sorted by time.
  for (int i = 1; i <= 30; ++i)
    recent.Add(Reading("freezer", KNow.addSecs(-600 - 60 * i), {Value(1, "Inside", "°C", std::to_string(-18 - i % 3))}));
  s.deviceSeries = recent.ForPage(s.devices);
  return s;
}

// Cuts out the text from the first `from`, which is included, up to the next `to`, which is not.
// The search for `to` starts after `from`, so a quote that ends `from` is not taken for the
// closing one. Without `from` the result is empty; without `to` it runs to the end of the text.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return std::string();
  const size_t b = text.find(to, a + from.size());
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(DeviceCardsPage, ACardPerDeviceWithNameValuesAgeStateAndAlertsInOrder) {
  const std::string page = PageHtml(WithDevices());
  // The three positions serve twice: npos means the card is missing, and comparing them proves
  // that the cards stand in the order of the device list.
  const size_t main = page.find("id=\"device-main\""), freezer = page.find("id=\"device-freezer\""),
               weather = page.find("id=\"device-weather\"");
  ASSERT_NE(main, std::string::npos);
  ASSERT_NE(freezer, std::string::npos);
  ASSERT_NE(weather, std::string::npos);
  EXPECT_LT(main, freezer);
  EXPECT_LT(freezer, weather);
  struct Case {
    const char* card;
    std::vector<std::string> shows;
  } cases[] = {
      {"main", {"<h2>main</h2>", "color:#1e8e3e", "answering", "<span class=\"num\">21.47</span>", "°C",
                "Channel 1", "read 12 s ago"}},
      {"freezer", {"color:#d93025", "failing: connection refused", "-18.5", "Inside", "read 10 min ago"}},
      {"weather", {"color:#e37400", "backing off: asking every 48 s", "read 2 h ago", "<ul class=\"alerts\">",
                   "weather: Wind &lt;above&gt; 20 &amp; rising", "12.25", "Wind&lt;i&gt;", "m/s&quot;&#39;",
                   "title=\"no match for &lt;pattern&gt;\"", "&#8212;"}},
  };
  for (const Case& c : cases) {
    // Each text is looked for inside its own card, so a value printed in a neighbour's card cannot
    // satisfy the check. The empty result of Between stops the test here if the card is not found.
    const std::string card = Between(page, std::string("id=\"device-") + c.card + "\"", "</article>");
    ASSERT_FALSE(card.empty()) << c.card;
    for (const std::string& s : c.shows) EXPECT_NE(card.find(s), std::string::npos) << c.card << ": " << s;
  }
  // The raised alert is also at the top of the page, as an alert of the
  // first device always was.
  EXPECT_NE(Between(page, "<ul id=\"alerts\"", "</ul>").find("Wind &lt;above&gt;"), std::string::npos);
  EXPECT_NE(page.find("#devices{"), std::string::npos);
  // The strip chart stays where it was.
  TPublishSnapshot s = WithDevices();
  // The snapshot's chart was left unset until now. The image's width of 70 must turn up in the img
  // tag, which shows that the tag is made from this very image.
  s.chart = QImage(70, 20, QImage::Format_RGB32);
  EXPECT_NE(PageHtml(s).find("<img src=\"/chart.png\" width=\"70\""), std::string::npos);
}

// ThreeDevices puts markup into a url, a reason, an alert, a channel name and a unit. A new field
// that carries outside text needs a hostile sample there too, or this test will not notice a
// missing escape.
TEST(DeviceCardsPage, NoOutsideTextEscapesIntoMarkup) {
  const std::string page = PageHtml(WithDevices());
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<pattern>"), std::string::npos);
  // The checks above would also pass if the text had been dropped. This one proves that the reason
  // is still on the page in its escaped form.
  EXPECT_NE(page.find("status 500 &quot;&lt;/article&gt;&lt;script&gt;"), std::string::npos);
  // Every card closes where it should: the reason's "</article>" is text.
  size_t articles = 0;
  // Three devices give three closing tags. Had the weather station's reason gone out unescaped,
  // its own "</article>" would make a fourth.
  for (size_t at = page.find("</article>"); at != std::string::npos; at = page.find("</article>", at + 1)) ++articles;
  EXPECT_EQ(articles, 3u);
}

TEST(DeviceCardsPage, EachCardHasItsChartOfTheLastHoursDrawnInline) {
  const TPublishSnapshot s = WithDevices();
  const std::string page = PageHtml(s);
  const std::string freezer = Between(page, "id=\"device-freezer\"", "</article>");
  // 30 readings a minute apart and the last one: one line, in channel 1's colour.
  const std::string line = Between(freezer, "<polyline", "/>");
  ASSERT_FALSE(line.empty()) << freezer;
  EXPECT_NE(line.find(CardChannelColor(1)), std::string::npos);
  const std::string points = Between(line, "points=\"", "\"");
  // Matches one "x,y" pair. The cut text still begins with the attribute's name, which the pattern
  // passes over because no digits and comma are in it.
  std::regex point("([0-9.]+),([0-9.]+)");
  size_t n = 0;
  double lastX = -1;
  for (auto it = std::sregex_iterator(points.begin(), points.end(), point); it != std::sregex_iterator(); ++it, ++n) {
    const double x = std::stod((*it)[1]), y = std::stod((*it)[2]);
    // Strictly greater: two points at the same x would mean that a reading was drawn twice or that
    // two times fell together.
    EXPECT_GT(x, lastX) << "time grows along the line";
    EXPECT_GE(y, 8.0);
    EXPECT_LE(y, 150.0 - 20.0);
    lastX = x;
  }
  // The 30 readings added by WithDevices and the device's last reading, which SetDevices brought
  // in. 30 would mean the last reading was lost, 32 that it was taken twice.
  EXPECT_EQ(n, 31u);
  // The unit on its axis, the hours along the bottom.
  EXPECT_NE(freezer.find(">°C</text>"), std::string::npos);
  // The points run from 12:25:30 to 12:55:30, so a label for 12:00 shows that the axis reaches
  // further back than the first point.
  EXPECT_NE(freezer.find(">12:00</text>"), std::string::npos);
  // The weather station read nothing in its last hours but its last reading.
  const std::string weather = Between(page, "id=\"device-weather\"", "</article>");
  EXPECT_NE(weather.find("<svg"), std::string::npos);
  // Humidity failed, so Wind's 12.25 is the one point this card has. A line through a single point
  // would be invisible.
  EXPECT_NE(weather.find("<circle"), std::string::npos) << "a single point is a dot";
  EXPECT_NE(weather.find("m/s&quot;&#39;</text>"), std::string::npos);
}

TEST(DeviceCardsJson, ADevicesListWithStateReasonIntervalAndLastReading) {
  const std::string json = ReadingsJson(WithDevices());
  QJsonParseError error;
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
  const QJsonArray devices = d.object()["devices"].toArray();
  ASSERT_EQ(devices.size(), 3);
  const QJsonObject main = devices[0].toObject(), freezer = devices[1].toObject(), weather = devices[2].toObject();
  EXPECT_EQ(main["name"].toString(), "main");
  EXPECT_EQ(main["state"].toString(), "answering");
  // A key that is absent reads as Undefined, for which isNull() is false. The check therefore asks
  // for the key to be there and to hold null.
  EXPECT_TRUE(main["reason"].isNull());
  // ThreeDevices sets no interval for the first device, so 6 is the default of TDeviceView. The
  // weather station sets both, asking every 48 s while its normal interval stays 6.
  EXPECT_EQ(main["asking_seconds"].toInt(), 6);
  const QJsonObject last = main["last_reading"].toObject();
  // The timestamp is in seconds with a fraction, made from milliseconds. The local time below is
  // the same moment: 13:05:30 less 12 s is 13:05:18.
  EXPECT_DOUBLE_EQ(last["timestamp_seconds"].toDouble(), KNow.addSecs(-12).toMSecsSinceEpoch() / 1000.0);
  EXPECT_EQ(last["local_time"].toString(), "2026-12-14 13:05:18");
  const QJsonObject c1 = last["channels"].toArray()[0].toObject();
  EXPECT_EQ(c1["channel"].toInt(), 1);
  EXPECT_DOUBLE_EQ(c1["value"].toDouble(), 21.47);
  EXPECT_EQ(c1["unit"].toString(), QString::fromUtf8("°C"));
  // The datum as it stands in the log goes out beside the converted value: "2147" next to 21.47.
  EXPECT_EQ(c1["logged"].toString(), "2147");

  EXPECT_EQ(freezer["state"].toString(), "failing");
  EXPECT_EQ(freezer["reason"].toString(), "connection refused");
  // Unlike the first device's "2147", this datum has its decimal point already and must come
  // through without being divided by 100.
  EXPECT_DOUBLE_EQ(freezer["last_reading"].toObject()["channels"].toArray()[0].toObject()["value"].toDouble(), -18.5);

  EXPECT_EQ(weather["state"].toString(), "backing_off");
  EXPECT_EQ(weather["asking_seconds"].toInt(), 48);
  EXPECT_EQ(weather["every_seconds"].toInt(), 6);
  EXPECT_EQ(weather["failures_in_row"].toInt(), 4);
  // Hostile texts come back exactly as they were.
  EXPECT_EQ(weather["reason"].toString().toStdString(), ThreeDevices()[2].reason);
  EXPECT_EQ(weather["url"].toString(), "127.0.0.1:8082/<b>");
  EXPECT_EQ(weather["alerts"].toArray()[0].toString(), "weather: Wind <above> 20 & rising");
  const QJsonArray wc = weather["last_reading"].toObject()["channels"].toArray();
  ASSERT_EQ(wc.size(), 2);
  EXPECT_EQ(wc[0].toObject()["name"].toString(), "Wind<i>");
  EXPECT_EQ(wc[0].toObject()["unit"].toString(), "m/s\"'");
  // A failed channel stays in the list with a null value, so a reader can tell "no match" from a
  // channel that does not exist.
  EXPECT_TRUE(wc[1].toObject()["value"].isNull());
  EXPECT_EQ(wc[1].toObject()["reason"].toString(), "no match for <pattern>");
}

TEST(DeviceCardsJson, AWaitingDeviceHasNoLastReading) {
  TDeviceView v;
  v.name = "new";
  // DevicesJson returns a bare array; wrapping it under a key parses it in the way it sits inside
  // readings.json. The view has no state set, so "waiting" comes from the default.
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString("{\"d\":" + DevicesJson({v}) + "}"));
  const QJsonObject o = d.object()["d"].toArray()[0].toObject();
  EXPECT_EQ(o["state"].toString(), "waiting");
  EXPECT_TRUE(o["last_reading"].isNull());
  EXPECT_TRUE(o.contains("last_reading"));
}

TEST(DeviceCards, WithoutDevicesThePageAndJsonSayNothingOfThem) {
  TPublishSnapshot s = WithDevices();
  // Both lists are cleared, since the series were made for these devices. The searches below cover
  // the style sheet as well: its "#devices{" rule must go along with the cards.
  s.devices.clear();
  s.deviceSeries.clear();
  const std::string page = PageHtml(s), json = ReadingsJson(s);
  EXPECT_EQ(page.find("devices"), std::string::npos);
  EXPECT_EQ(page.find("card"), std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos);
  EXPECT_NE(page.find("<p id=\"device\">Device: "), std::string::npos);
  EXPECT_EQ(json.find("devices"), std::string::npos);
}

TEST(DeviceCards, StateWordsAndAges) {
  struct Case {
    TDeviceState state;
    std::string reason;
    int asking;
    std::string text;
    TCardTone tone;
  } cases[] = {
      {TDeviceState::Waiting, "", 6, "waiting for its first answer", TCardTone::Quiet},
      {TDeviceState::Answering, "", 6, "answering", TCardTone::Good},
      {TDeviceState::Failing, "status 404", 6, "failing: status 404", TCardTone::Bad},
      {TDeviceState::Failing, "", 6, "failing", TCardTone::Bad},
      {TDeviceState::BackingOff, "", 48, "backing off: asking every 48 s", TCardTone::Warn},
      {TDeviceState::BackingOff, "no answer", 300, "backing off: asking every 300 s (no answer)", TCardTone::Warn},
  };
  for (const Case& c : cases) {
    TDeviceView v;
    v.state = c.state;
    v.reason = c.reason;
    v.askingSeconds = c.asking;
    // The reason is joined on in a different way for each state: after a colon when failing, in
    // brackets when backing off. With an empty reason the colon or the brackets must go too.
    EXPECT_EQ(CardState(v).text, c.text);
    EXPECT_EQ(CardState(v).tone, c.tone) << c.text;
  }
  // Ages are cut down, never rounded up: 59999 ms is still 59 s. A negative age, as when the clock
  // was set back after a reading, counts as "just now".
  const std::pair<int64_t, const char*> ages[] = {{-5000, "just now"}, {999, "just now"},   {12000, "12 s ago"},
                                                  {59999, "59 s ago"}, {60000, "1 min ago"}, {7200000, "2 h ago"},
                                                  {3 * 86400000LL, "3 days ago"}};
  for (const auto& [ms, text] : ages) EXPECT_EQ(AgeText(ms), text) << ms;
}

// ---- The recent points -------------------------------------------------------

// A data log as Tavlo writes it: the preamble, then for each run its header
// block and its records.
class DataLog {
public:
  // Writes the preamble at once, so a test that calls Run next gets the file in its proper order.
  // Run may be called again to add the header block of a later run.
  explicit DataLog(std::string path) : path_(std::move(path)) {
    Put("DtLgTavlo.txt did not exist when\r\nTavlo launched, so program created this.\r\n"
        "It started as an empty file, but would \r\nhave acquired headings and data soon.\r\n---\r\n");
  }
  // Channel 1 a temperature, and named channels after the block.
  void Run(bool channel1Temperature, const std::vector<TChannelHeader>& named = {}) {
    std::string h = "=== Defined data types:\r\n0: Counter or Analog value: 4 decimal digits- eg 0000-9999\r\n"
                    "1: Tture- C milli degrees eg -2215 for -22.15\r\n2: Four decimal digits- coding 2 states implied\r\n"
                    "=== Parameter settings:\r\n0:  zz\r\n";
    // This line of the parameter settings is what makes channel 1 a temperature. With it a reader
    // has to turn 2359 into 23.59 °C; with "zz" the datum stands as logged.
    h += channel1Temperature ? "1: Tture- C milli degrees eg -2215 for -22.15\r\n" : "1:  zz\r\n";
    h += "2:  zz\r\n3:  zz\r\nIn each record... if this line has been kept up to date!...\r\n---\r\n"
         "The \"too many spaces\" are there to keep fields\r\nfixed width, with provision for how large they\r\n"
         "may become.\r\nDate/time stamp, Channel, Datum, liCycles\r\n";
    // Named channels follow the heading line, one line each. They are how a reader learns the name
    // and unit of a channel that is not configured.
    for (const TChannelHeader& c : named) h += BuildChannelHeaderLine(c) + "\r\n";
    Put(h);
  }
  void Record(const TDateTime& t, int channel, const std::string& datum, int64_t cycle = 1) {
    Put(BuildRecordLine(t, channel, datum, cycle) + "\r\n");
  }
  // Appends the bytes as they are and adds no line break, which lets a test leave a half-written
  // last line.
  void Put(const std::string& bytes) { AppendToFile(path_, bytes); }
  const std::string& Path() const { return path_; }

private:
  std::string path_;
};

TEST(RecentPoints, AreReadBackFromTheLogsLastHoursEachChannelInItsUnit) {
  TempDir dir;
  DataLog log(dir.file("DtLgTavlo.txt"));
  // An older run: channel 1 was not a temperature then, and it is long ago.
  log.Run(false);
  log.Record(KNow.addSecs(-3 * 86400), 1, "0500");
  // This run: channel 1 a temperature, channel 2 humidity by name, one
  // record a minute for 8 hours; three records in the newest minute.
  log.Run(true, {{2, "Humidity", "%", "regex:H: ([0-9.]+)"}});
  // The stamps run from 05:05 to 13:04, one a minute, and channel 1's datum tells which minute it
  // is: 2000 + m for m minutes back. That lets the test name the oldest point kept by its value.
  for (int m = 8 * 60; m >= 1; --m) {
    log.Record(KNow.addSecs(-60 * m), 1, std::to_string(2000 + m));
    log.Record(KNow.addSecs(-60 * m), 2, "55.5");
  }
  const TDateTime newestMinute(KNow.date(), QTime(13, 5));
  for (int i = 0; i < 3; ++i) log.Record(newestMinute, 1, "-0250");
  log.Put("26c14n05,1,");  // a line still being written

  TDeviceSeries s;
  // Two sources meet here. The configured name "Inside" wins for channel 1 while its empty unit is
  // filled with °C from the log's header; channel 2 is not configured and takes both from its
  // named line.
  EXPECT_EQ(s.LoadLogTail(log.Path(), {{1, "Inside", ""}}, WallKey(KNow)), "");
  ASSERT_EQ(s.Channels().size(), 2u);
  const TChannelSeries& c1 = s.Channels()[0];
  const TChannelSeries& c2 = s.Channels()[1];
  EXPECT_EQ(c1.channel, 1);
  EXPECT_EQ(c1.name, "Inside");
  EXPECT_EQ(c1.unit, "°C");
  EXPECT_EQ(c2.name, "Humidity");
  EXPECT_EQ(c2.unit, "%");
  // What lies within six hours of each channel's newest point: the newest
  // minute's three and the 359 minutes before it, or the last 360 minutes.
  EXPECT_EQ(c1.points.size(), 6u * 60 - 1 + 3);
  // This channel's newest record is 13:04, a minute before channel 1's, so its window starts a
  // minute earlier and holds m = 1 to 360. The window belongs to each channel and not to the
  // device.
  EXPECT_EQ(c2.points.size(), 6u * 60);
  // The oldest point kept is m = 359, logged as 2359 and read as 23.59. The record of m = 360 lies
  // just outside the window.
  EXPECT_DOUBLE_EQ(c1.points.front().value, (2000 + 6 * 60 - 1) / 100.0);
  EXPECT_DOUBLE_EQ(c2.points.back().value, 55.5);
  // The three records of one minute spread over it, in the order logged.
  const double minuteKey = WallKey(newestMinute);
  for (int i = 0; i < 3; ++i) {
    const TSeriesPoint& p = c1.points[c1.points.size() - 3 + i];
    EXPECT_DOUBLE_EQ(p.value, -2.5);
    // The log gives the minute alone, so n records of one minute are set in the middle of n equal
    // parts. Three records get parts of 20 s and stand at 10, 30 and 50 s.
    EXPECT_DOUBLE_EQ(p.key, minuteKey + 10 + 20 * i);
  }
  for (size_t i = 1; i < c1.points.size(); ++i) EXPECT_LT(c1.points[i - 1].key, c1.points[i].key);
}

TEST(RecentPoints, OnlyTheTailOfABigLogIsRead) {
  TempDir dir;
  DataLog log(dir.file("DtLgTavlo.txt"));
  log.Run(true);
  // Padding far beyond what is read, then a day of readings every 6 s:
  // most of it older than the chart shows.
  log.Put(std::string(3 * KCardLogTailBytes, '#') + "\r\n");
  std::string lines;
  for (int i = 24 * 600; i >= 1; --i) lines += BuildRecordLine(KNow.addSecs(-6 * i), 1, "1234", i) + "\r\n";
  log.Put(lines);
  TDeviceSeries s;
  ASSERT_EQ(s.LoadLogTail(log.Path(), {{1, "Channel 1", ""}}, WallKey(KNow)), "");
  ASSERT_EQ(s.Channels().size(), 1u);
  // The header lies before what was read: the channel is as configured and
  // its datum as logged.
  EXPECT_EQ(s.Channels()[0].name, "Channel 1");
  EXPECT_EQ(s.Channels()[0].unit, "");
  // Without the header nothing says that channel 1 is a temperature, so 1234 must not become
  // 12.34.
  EXPECT_DOUBLE_EQ(s.Channels()[0].points.back().value, 1234);
  // Six hours at ten readings a minute are 3600 points. The margin of 10 is one minute's records,
  // because the stamps do not tell where in the oldest minute the window begins.
  EXPECT_GE(s.Channels()[0].points.size(), 6u * 600 - 10);
  EXPECT_LE(s.Channels()[0].points.size(), 6u * 600 + 10);
}

TEST(RecentPoints, AMissingLogIsNoTroubleAndAnUnreadableOneIsSaid) {
  TempDir dir;
  TDeviceSeries s;
  EXPECT_EQ(s.LoadLogTail(dir.file("none.txt"), {}, WallKey(KNow)), "");
  EXPECT_TRUE(s.Channels().empty());
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.file("folder"))));
  // A folder exists but cannot be read as a log, so it must give a message, where the missing file
  // above gave an empty one.
  EXPECT_NE(s.LoadLogTail(dir.file("folder"), {}, WallKey(KNow)).find("is not a file"), std::string::npos);
  TRecentReadings recent;
  TDeviceView v;
  v.name = "freezer";
  v.logPath = dir.file("folder");
  recent.SetDevices({v});
  std::string device, trouble;
  // LoadNext returns true when it has dealt with a device, even if the log gave trouble; the two
  // strings say which device and what went wrong.
  ASSERT_TRUE(recent.LoadNext(WallKey(KNow), device, trouble));
  EXPECT_EQ(device, "freezer");
  // rfind from position 0 finds a match at the very start or none, so this asks that the message
  // begin with the device's name.
  EXPECT_EQ(trouble.rfind("freezer: its data log", 0), 0u) << trouble;
  // The failed load still leaves the device with a series, so later readings have somewhere to go.
  // The next call returns false: a log that failed is not tried again.
  EXPECT_NE(recent.Of("freezer"), nullptr);
  EXPECT_FALSE(recent.LoadNext(WallKey(KNow), device, trouble));
}

TEST(RecentPoints, ReadingsBeforeTheLogWasReadAreKeptOnceEach) {
  TempDir dir;
  DataLog log(dir.file("DtLgTavlo.txt"));
  log.Run(false, {{2, "Humidity", "%", "json:/h"}});
  // Ten records with data from 50.0 down to 41.0, the newest stamped 13:04.
  for (int m = 10; m >= 1; --m) log.Record(KNow.addSecs(-60 * m), 2, std::to_string(40 + m) + ".0");
  TDeviceView v;
  v.name = "cellar";
  v.logPath = log.Path();
  // Its last reading at start is the log's newest record; one more comes
  // before the log is read, and is not in it yet.
  v.last = Reading("cellar", KNow.addSecs(-60), {Value(2, "Humidity", "%", "41.0")});
  TRecentReadings recent;
  recent.SetDevices({v});
  // Added before LoadNext on purpose: loading the log has to merge with points that are already
  // there, not replace them.
  recent.Add(Reading("cellar", KNow, {Value(2, "Humidity", "%", "39.5")}));
  std::string device, trouble;
  ASSERT_TRUE(recent.LoadNext(WallKey(KNow), device, trouble));
  EXPECT_EQ(trouble, "");
  const TChannelSeries* s = recent.Of("cellar")->Channel(2);
  ASSERT_NE(s, nullptr);
  // Ten from the log and the one added at KNow. The device's last reading, 41.0 at 13:04:30, is
  // the log's newest record under a stamp without seconds; matching the two by exact time would
  // give twelve.
  ASSERT_EQ(s->points.size(), 11u);
  EXPECT_DOUBLE_EQ(s->points[0].value, 50);
  EXPECT_DOUBLE_EQ(s->points[9].value, 41);
  EXPECT_DOUBLE_EQ(s->points[10].value, 39.5);
  // This point came from a reading, so it keeps its seconds, where a log record would have been
  // placed within its minute.
  EXPECT_DOUBLE_EQ(s->points[10].key, WallKey(KNow));
}

TEST(RecentPoints, StayBoundedInTimeAndNumberAndTakeEachReadingOnce) {
  TDeviceSeries s;
  // A reading every second for three hours: more than the bound.
  for (int i = 0; i < 3 * 3600; ++i) s.Add(Reading("d", KNow.addSecs(i), {Value(1, "T", "C", "1.5")}));
  ASSERT_EQ(s.Channels().size(), 1u);
  // Three hours lie well inside the six-hour window, so it is the limit on the number that cuts
  // here. The next check shows that the oldest points are the ones dropped.
  EXPECT_EQ(s.Channels()[0].points.size(), KCardPointsMax);
  EXPECT_DOUBLE_EQ(s.Channels()[0].points.back().key, WallKey(KNow.addSecs(3 * 3600 - 1)));
  // The same reading again is not a second point.
  s.Add(Reading("d", KNow.addSecs(3 * 3600 - 1), {Value(1, "T", "C", "1.5")}));
  EXPECT_EQ(s.Channels()[0].points.size(), KCardPointsMax);
  // Seven hours later the old points have gone.
  s.Add(Reading("d", KNow.addSecs(10 * 3600), {Value(1, "T", "C", "2")}));
  // The window is counted back from the newest point. The last of the old ones is seven hours
  // earlier, more than the six that are kept, so the new point stands alone.
  EXPECT_EQ(s.Channels()[0].points.size(), 1u);
  // A reading that recorded nothing adds nothing.
  TCycleReading failed = Reading("d", KNow.addSecs(10 * 3600 + 6), {});
  // Marked as failed and without values: it must neither add a point nor push out the one that is
  // there.
  failed.good = false;
  s.Add(failed);
  EXPECT_EQ(s.Channels()[0].points.size(), 1u);
}

TEST(RecentPoints, ThinnedForThePageKeepTheHighsAndLows) {
  TDeviceSeries s;
  // 3600 readings, 6 s apart, fill the six hours up to KNow. They are all 1 except a single 99 and
  // a single -99, which taking every n-th point or an average would lose.
  for (int i = 0; i < 3600; ++i)
    s.Add(Reading("d", KNow.addSecs(6 * i - 6 * 3600), {Value(1, "T", "", i == 1234 ? "99" : i == 2345 ? "-99" : "1")}));
  const std::vector<TChannelSeries> t = s.Thinned(KCardPagePoints);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_LE(t[0].points.size(), KCardPagePoints);
  // The lower bound keeps the thinning from passing by throwing away nearly everything but the two
  // extremes.
  EXPECT_GE(t[0].points.size(), KCardPagePoints / 2);
  // Both start at 0, which no reading has. If a spike were lost, lo would stay 0 or hi would end
  // at 1, and the checks below would fail.
  double lo = 0, hi = 0;
  for (const TSeriesPoint& p : t[0].points) {
    lo = std::min(lo, p.value);
    hi = std::max(hi, p.value);
  }
  EXPECT_EQ(hi, 99);
  EXPECT_EQ(lo, -99);
  for (size_t i = 1; i < t[0].points.size(); ++i) EXPECT_LT(t[0].points[i - 1].key, t[0].points[i].key);
}

// ---- Served ------------------------------------------------------------------

TEST(DeviceCardsServed, ThePageAndJsonOfALiveServerShowTheCards) {
  // The server gets its snapshot from a function, so the test needs no program, window or device
  // behind it.
  TPublishServer server([] { return WithDevices(); });
  // Port 0 lets the system pick a free one, which Port() then tells, so tests running side by side
  // do not collide. An empty result means that listening worked.
  ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
  const THttpReply page = test::Get(server.Port(), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"device-weather\""), std::string::npos);
  const THttpReply json = test::Get(server.Port(), "/readings.json");
  EXPECT_EQ(json.status, 200);
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(json.body));
  // A body that does not parse gives an empty document, whose list has size 0, so this check
  // catches broken JSON as well.
  EXPECT_EQ(d.object()["devices"].toArray().size(), 3);
}

}  // namespace
}  // namespace tavlo::test

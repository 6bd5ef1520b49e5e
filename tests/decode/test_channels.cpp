// Named channels: the [Channels] settings as a value, reading a channel by
// pattern or JSON pointer from a page in memory, the value rule and the
// header-block line. No window is involved.
#include <chrono>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "decode/Channels.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// What a test expects of a reading: a value, or a reason beginning so.
struct TExpect {
  bool ok;
  std::string text;  // the value when ok, the start of the reason when not
};

void ExpectReading(const TChannelReading& r, const TExpect& e) {
  EXPECT_EQ(r.ok, e.ok) << "value \"" << r.value << "\", reason \"" << r.reason << "\"";
  if (e.ok) {
    EXPECT_EQ(r.value, e.text);
    EXPECT_EQ(r.reason, "");
  } else {
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.reason.substr(0, e.text.size()), e.text) << r.reason;
  }
}

// What the work costs this thread in CPU time: the machine is shared, and a
// neighbour's build must not count against a reading.
double CpuMsOf(const std::function<void()>& work) {
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  const double start = now();
  work();
  return now() - start;
}

TChannelsSettings SettingsFrom(const std::string& fileText) {
  TempDir dir;
  const std::string path = dir.file("Tavloini.txt");
  WriteFileAtomically(path, fileText);
  return ReadChannelsSettings(TIniFile(path));
}

}  // namespace

// ---- The value rule ---------------------------------------------------------

TEST(ChannelValue, DecimalNumbersInThePlainFormAndNothingElse) {
  struct TCase {
    const char* text;
    TExpect expect;
  };
  const TCase cases[] = {
      {"21.4", {true, "21.4"}},
      {"-22.15", {true, "-22.15"}},
      {"+7", {true, "7"}},
      {"021.47", {true, "021.47"}},
      // A comma is the decimal point in much of the world.
      {"65,3", {true, "65.3"}},
      {" \t1013.2\r\n", {true, "1013.2"}},
      {".5", {true, "0.5"}},
      {"-,5", {true, "-0.5"}},
      {"7.", {true, "7"}},
      {"0.3", {true, "0.3"}},
      // A datum's limits: 15 digits, 17 characters (text/RecordLine.h).
      {"123456789012345", {true, "123456789012345"}},
      {"-0.00000000000001", {true, "-0.00000000000001"}},
      // Beyond them a number is rounded (see LongNumbersAreRoundedHalfToEven),
      // unless its whole part alone is too long.
      {"1234567890123456", {false, "too large: 16 digits before the point (at most 15)"}},
      {"-1234567890.123456", {true, "-1234567890.12346"}},
      {"+0000000000000000001", {true, "1"}},
      {"", {false, "not a number: empty"}},
      {"   ", {false, "not a number: empty"}},
      {"-", {false, "not a number: \"-\""}},
      {".", {false, "not a number: \".\""}},
      // Thousands separators make a number ambiguous between locales.
      {"1.013,2", {false, "not a number: \"1.013,2\""}},
      {"1,013.2", {false, "not a number: \"1,013.2\""}},
      {"1e3", {false, "not a number: \"1e3\""}},
      {"12 %", {false, "not a number: \"12 %\""}},
      {"--1", {false, "not a number: \"--1\""}},
      {"n/a", {false, "not a number: \"n/a\""}},
      {"0x1A", {false, "not a number: \"0x1A\""}},
      // The reason quotes page text: short and on one line.
      {"a\nb", {false, "not a number: \"a?b\""}},
      {"123456789012345678901234567890x", {false, "not a number: \"123456789012345678901234...\""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectReading(NormalisedNumber(c.text), c.expect);
  }
}

// ---- Patterns -----------------------------------------------------------------

TEST(ChannelRegex, PageTable) {
  const std::string status =
      "<html><body><pre>\r\n"
      "Temperature: 21.4 \xC2\xB0"
      "C\r\n"
      "Humidity: 65.3 %\r\n"
      "Pressure: 1013.2 hPa\r\n"
      "Humidity: 99.9 %\r\n"
      "</pre></body></html>\r\n";
  std::string big(4 * 1024 * 1024 - 40, 'x');
  big += "\nHumidity: 42.0 %\n";
  struct TCase {
    const char* what;
    std::string read;
    std::string page;
    TExpect expect;
  };
  const TCase cases[] = {
      {"labelled reading", R"(regex:Pressure: ([-0-9.]+) hPa)", status, {true, "1013.2"}},
      {"two matches: the first counts", R"(regex:Humidity: ([-0-9.]+) %)", status, {true, "65.3"}},
      {"a UTF-8 unit in pattern and page", "regex:([-0-9.]+) \xC2\xB0" "C", status, {true, "21.4"}},
      {"no match", R"(regex:Wind: ([-0-9.]+))", status, {false, "no match"}},
      {"no match in an empty page", R"(regex:Wind: ([-0-9.]+))", "", {false, "no match"}},
      {"another locale", R"(regex:Temperatur: ([-0-9.,]+))", "Temperatur: -3,75 \xB0" "C", {true, "-3.75"}},
      {"captured text that is no number", R"(regex:Humidity: (\S+))", "Humidity: --.- %", {false, "not a number: \"--.-\""}},
      {"a group that took no part", R"(regex:Humidity: (\d+)?%)", "Humidity: %", {false, "not a number: empty"}},
      {"a 4 MB page, reading at its end", R"(regex:Humidity: ([-0-9.]+) %)", big, {true, "42.0"}},
      // Bytes are matched as bytes: a page that is no valid UTF-8 is read.
      // The group is found within the match with the whole page around it.
      {"end of the page", R"(regex:(\d+)$)", "t=12\nt=34", {true, "34"}},
      {"word boundaries", R"(regex:\b(\d)\b)", "x12 5", {true, "5"}},
      {"page bytes that are not UTF-8", R"(regex:T=([0-9.]+))", "\xFF\xFE T=5.5 \x80", {true, "5.5"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TChannelReader reader(c.read);
    ASSERT_TRUE(reader.Valid()) << reader.Problem();
    EXPECT_EQ(reader.Kind(), TChannelReader::TKind::Regex);
    ExpectReading(reader.Read(c.page), c.expect);
  }
}

// A backtracking engine takes exponential time on these; RE2 takes time
// linear in the page, well within one cycle.
TEST(ChannelRegex, CatastrophicPatternsStayFastOnAMegabyteOfA) {
  const std::string allA(1024 * 1024, 'a');
  const std::string endsInA = std::string(allA.size() - 8000, 'b') + std::string(8000, 'a');
  struct TCase {
    const char* read;
    TExpect expect;
    const std::string* page;
  };
  const TCase cases[] = {
      {"regex:(a+)+$", {false, "match longer than 8192 bytes: narrow the pattern"}, &allA},
      {"regex:(a+)+b", {false, "no match"}, &allA},
      {"regex:(a|aa)+$", {false, "match longer than 8192 bytes"}, &allA},
      {"regex:(a*)*[0-9]", {false, "no match"}, &allA},
      {"regex:x(a+)+$", {false, "no match"}, &allA},
      // Within the span limit the group is found, at a cost that stays small.
      {"regex:(a|aa)+$", {false, "not a number: \"a"}, &endsInA},
      {"regex:((?:a|aa)+)$", {false, "not a number: \"aaaaaaaa"}, &endsInA},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.read);
    const TChannelReader reader(c.read);
    ASSERT_TRUE(reader.Valid()) << reader.Problem();
    TChannelReading reading;
    double best = 1e9;
    for (int i = 0; i < 3; ++i) best = std::min(best, CpuMsOf([&] { reading = reader.Read(*c.page); }));
    ExpectReading(reading, c.expect);
    EXPECT_LT(best, 10.0) << "ms of CPU for one reading";
    RecordProperty(c.read, std::to_string(best));
  }
}

// A page of digits and words without "<": "[^<]{0,200}" after a number keeps
// hundreds of searches alive at every byte, which no cache can hold; one such
// channel took seconds per page. Seven of them take the budget of all
// channels together and a window more at most, fail with the reason, and
// leave the channel that reads quickly its reading.
TEST(ChannelRegex, SlowPatternsStopAtTheirBudget) {
  std::string page = "Reading: 42 ";
  uint32_t x = 12345;
  while (page.size() < 4 * 1024 * 1024) {
    x = x * 1103515245 + 12345;
    page += "0123456789 abcdefghij"[(x >> 16) % 21];
  }
  std::string file = "[Channels]\r\n";
  for (int n : {0, 2, 3, 4, 5, 6, 7}) file += "Read " + std::to_string(n) + "=regex:(\\d+)[^<]{0,200}</td>\r\n";
  file += "Read 1=regex:Reading: (\\d+)\r\n";
  const TChannelsSettings settings = SettingsFrom(file);
  ASSERT_EQ(settings.problems, std::vector<std::string>{});
  ASSERT_EQ(settings.channels.size(), 8u);

  const auto start = std::chrono::steady_clock::now();
  const std::vector<TChannelReading> readings = ReadChannels(settings, page, std::chrono::milliseconds(250));
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (size_t i = 0; i < readings.size(); ++i) {
    SCOPED_TRACE(settings.channels[i].channel);
    ExpectReading(readings[i], settings.channels[i].channel == 1 ? TExpect{true, "42"}
                                                                    : TExpect{false, "over its time budget"});
  }
  // The budget and one window more (some ms; on a loaded machine many more).
  EXPECT_LT(ms, 1000.0);
  RecordProperty("eight channels, seven slow, ms", std::to_string(ms));

  // A stop asked for ends the reading at once: no channel is begun.
  const auto stopStart = std::chrono::steady_clock::now();
  const std::vector<TChannelReading> stopped =
      ReadChannels(settings, page, std::chrono::milliseconds(250), [] { return true; });
  const auto stopMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopStart).count();
  for (const TChannelReading& r : stopped) ExpectReading(r, {false, "abandoned: the program is closing"});
  EXPECT_LT(stopMs, 100.0);
}

// ---- JSON -----------------------------------------------------------------------

TEST(ChannelJson, PointerTable) {
  const std::string doc = R"({
    "sensors": [{"t": 21.4, "rh": "65,3", "p": 1013, "q": " -0.25 "}],
    "a/b": {"m~n": -2},
    "": 7,
    "flag": true, "off": false, "none": null, "word": "high",
    "big": 1e21, "small": 1e-7, "neg": -0.5,
    "Temp\u00e9rature": 3.5
  })";
  struct TCase {
    std::string read;
    TExpect expect;
  };
  const TCase cases[] = {
      {"json:/sensors/0/t", {true, "21.4"}},
      {"json:/sensors/0/rh", {true, "65.3"}},  // a string holding a number
      {"json:/sensors/0/q", {true, "-0.25"}},
      {"json:/sensors/0/p", {true, "1013"}},
      {"json:/a~1b/m~0n", {true, "-2"}},  // ~1 is "/", ~0 is "~"
      {"json:/", {true, "7"}},            // the member named ""
      {"json:/big", {false, "too large: 22 digits before the point (at most 15)"}},
      {"json:/small", {true, "0.0000001"}},
      {"json:/neg", {true, "-0.5"}},
      {"json:/Temp\xC3\xA9rature", {true, "3.5"}},  // a UTF-8 settings file
      {"json:/Temp\xE9rature", {true, "3.5"}},      // a Latin-1 one
      {"json:/sensors/1/t", {false, "no such JSON member"}},
      {"json:/sensors/01/t", {false, "no such JSON member"}},
      {"json:/sensors/-/t", {false, "no such JSON member"}},
      {"json:/sensors/x", {false, "no such JSON member"}},
      {"json:/sensors/0/t/x", {false, "no such JSON member"}},
      {"json:/a~1b/m~1n", {false, "no such JSON member"}},
      {"json:/missing", {false, "no such JSON member"}},
      {"json:/flag", {true, "1"}},
      {"json:/off", {true, "0"}},
      {"json:/none", {false, "not a number: null"}},
      {"json:/word", {false, "not a number: \"high\""}},
      {"json:/sensors", {false, "not a number: an array"}},
      {"json:", {false, "not a number: an object"}},
  };
  const TChannelPage page(doc);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.read);
    const TChannelReader reader(c.read);
    ASSERT_TRUE(reader.Valid()) << reader.Problem();
    EXPECT_EQ(reader.Kind(), TChannelReader::TKind::Json);
    ExpectReading(reader.Read(page), c.expect);
  }
}

TEST(ChannelJson, PagesThatAreNotJson) {
  const TChannelReader reader("json:/t");
  for (const std::string page : {"", "Temperature: 21.4", "{\"t\": 21.4", "{\"t\": 21.4} trailing"}) {
    SCOPED_TRACE(page);
    ExpectReading(reader.Read(page), {false, "not JSON: "});
  }
  // A top-level array is a document like any other.
  ExpectReading(TChannelReader("json:/1").Read("[1, 2.5]"), {true, "2.5"});
}

// A JSON number is the device's text, never a double's: 21.4 stays 21.4. An
// exponent is written out, within the datum's limits or refused with why.
TEST(ChannelJson, NumbersAsTheDeviceWroteThem) {
  struct TCase {
    const char* number;
    TExpect expect;
  };
  const TCase cases[] = {
      {"21.4", {true, "21.4"}},
      {"0.3", {true, "0.3"}},
      {"1013.25", {true, "1013.25"}},
      {"-0.000012345", {true, "-0.000012345"}},
      {"123456789012", {true, "123456789012"}},
      {"2.50", {true, "2.50"}},
      {"-0", {true, "-0"}},
      {"1.5e3", {true, "1500"}},
      {"1E-2", {true, "0.01"}},
      {"0.05e1", {true, "0.5"}},
      {"12.5e-1", {true, "1.25"}},
      {"0e5", {true, "0"}},
      {"1e14", {true, "100000000000000"}},
      {"1e15", {false, "too large: 16 digits before the point (at most 15)"}},
      {"1e20", {false, "too large: 21 digits before the point (at most 15)"}},
      {"1e308", {false, "too large: 309 digits before the point (at most 15)"}},
      {"1e400", {false, "too large: more than 400 digits before the point"}},
      {"1e99999999999999999999", {false, "too large: more than 400 digits before the point"}},
      // Too small for a datum's 14 decimals: rounded, to zero.
      {"-1e-400", {true, "0.00000000000000"}},
      {"1e-99999999999999999999", {true, "0.00000000000000"}},
      {"1.25e-13", {true, "0.00000000000012"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.number);
    ExpectReading(JsonNumberReading(c.number), c.expect);
    // The same through a page and a pointer.
    ExpectReading(TChannelReader("json:/v").Read(std::string("{\"v\": ") + c.number + "}"), c.expect);
  }
}

// A number out of range or a byte that is no UTF-8 fails the channels that
// reach it, no other; a page whose structure is broken fails all of them
// with one reason.
TEST(ChannelJson, FailuresStayWithTheChannelsThatReachThem) {
  const std::string page = "{\"a\": 1e400, \"b\": \"caf\xE9\", \"c\": {\"d\": 21.4, \"x\": [1, \"\xFF\xFE\"]},"
                           " \"t\\u00e9\": 5, \"f\": 0.3}";
  struct TCase {
    const char* read;
    TExpect expect;
  };
  const TCase cases[] = {
      {"json:/c/d", {true, "21.4"}},
      {"json:/f", {true, "0.3"}},
      {"json:/c/x/0", {true, "1"}},
      {"json:/t\xC3\xA9", {true, "5"}},
      {"json:/a", {false, "too large: "}},
      {"json:/b", {false, "not a number: \"caf"}},
      {"json:/c/x/1", {false, "not a number: \""}},
  };
  const TChannelPage shared(page);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.read);
    ExpectReading(TChannelReader(c.read).Read(shared), c.expect);
  }

  struct TBroken {
    std::string page;
    const char* reason;
  };
  const TBroken broken[] = {
      {"{\"t\": 21.4, \"u\": }", "not JSON: an unexpected character at byte 17"},
      {"{\"t\": 21.4, \"u\": 1", "not JSON: the document ends early at byte 18"},
      {"{\"t\": 21.4} {", "not JSON: more after the document at byte 12"},
      {"{\"t\": 21.4, \"u\": \"a\nb\"}", "not JSON: a control character in a string at byte 19"},
      {"{\"t\": 21.4, \xB0: 1}", "not JSON: expected a member name at byte 12"},
      {std::string(100000, '['), "not JSON: nested deeper than 256 at byte 256"},
      {"", "not JSON: the document ends early at byte 0"},
  };
  const TChannelsSettings settings = SettingsFrom("[Channels]\r\nRead 2=json:/t\r\nRead 3=json:/u\r\n");
  for (const TBroken& b : broken) {
    SCOPED_TRACE(b.page.substr(0, 40));
    for (const TChannelReading& r : ReadChannels(settings, b.page)) ExpectReading(r, {false, b.reason});
  }
}

// Three channels of one page read together agree with each read alone.
TEST(ChannelJson, ReadChannelsGivesEachChannelItsOwnReading) {
  const TChannelsSettings settings = SettingsFrom(
      "[Channels]\r\n"
      "Read 2=json:/sensors/0/t\r\n"
      "Read 3=json:/sensors/0/rh\r\n"
      "Read 4=json:/sensors/0/gone\r\n"
      "Read 5=regex:\"p\": ?([0-9.]+)\r\n");
  ASSERT_EQ(settings.problems, std::vector<std::string>{});
  ASSERT_EQ(settings.channels.size(), 4u);
  const auto readings = ReadChannels(settings, R"({"sensors":[{"t":21.4,"rh":65.3,"p":1013.2}]})");
  ASSERT_EQ(readings.size(), 4u);
  ExpectReading(readings[0], {true, "21.4"});
  ExpectReading(readings[1], {true, "65.3"});
  ExpectReading(readings[2], {false, "no such JSON member"});
  ExpectReading(readings[3], {true, "1013.2"});
}

// ---- The settings ---------------------------------------------------------------

TEST(ChannelsSettings, WithoutTheSectionNothingIsConfigured) {
  for (const std::string file : {"", "[MainElements]\r\nIPAddr=127.0.0.1:8080\r\n", "[Channel]\r\nRead 2=json:/t\r\n"}) {
    SCOPED_TRACE(file);
    const TChannelsSettings s = SettingsFrom(file);
    EXPECT_FALSE(s.present);
    EXPECT_TRUE(s.channels.empty());
    EXPECT_TRUE(s.problems.empty());
  }
  const TChannelsSettings empty = SettingsFrom("[Channels]\r\n");
  EXPECT_TRUE(empty.present);
  EXPECT_TRUE(empty.channels.empty());
  EXPECT_TRUE(empty.problems.empty());
}

TEST(ChannelsSettings, ChannelsInOrderWithNamesUnitsAndDefaults) {
  const TChannelsSettings s = SettingsFrom(
      "[Channels]\r\n"
      "Read 3=json:/sensors/0/p\r\n"
      "Name 2=Humidity\r\n"
      "Unit 2=%\r\n"
      "Read 2=regex:Humidity: ([-0-9.,]+) %\r\n"
      "Read 0=json:/t\r\n"
      "Unit 0=\xB0" "C\r\n"
      "Name 7=\r\n"
      "Read 7=regex:x=(\\d+)\r\n");
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.problems, std::vector<std::string>{});
  ASSERT_EQ(s.channels.size(), 4u);
  struct TWant {
    int channel;
    const char* name;
    const char* unit;
    const char* read;
  };
  const TWant want[] = {
      {0, "Channel 0", "\xB0" "C", "json:/t"},
      {2, "Humidity", "%", "regex:Humidity: ([-0-9.,]+) %"},
      {3, "Channel 3", "", "json:/sensors/0/p"},
      {7, "Channel 7", "", "regex:x=(\\d+)"},
  };
  for (size_t i = 0; i < s.channels.size(); ++i) {
    SCOPED_TRACE(want[i].channel);
    EXPECT_EQ(s.channels[i].channel, want[i].channel);
    EXPECT_EQ(s.channels[i].name, want[i].name);
    EXPECT_EQ(s.channels[i].unit, want[i].unit);
    EXPECT_EQ(s.channels[i].reader.Text(), want[i].read);
    EXPECT_TRUE(s.channels[i].reader.Valid());
  }
  // Channel 1 is left to the format code unless its Read is set.
  const TChannelsSettings one = SettingsFrom("[Channels]\r\nRead 1=json:/t\r\nName 1=Freezer\r\n");
  ASSERT_EQ(one.channels.size(), 1u);
  EXPECT_EQ(one.channels[0].channel, 1);
  EXPECT_EQ(one.channels[0].name, "Freezer");
}

TEST(ChannelsSettings, BadEntriesAreNamedAndLeftOutWhileGoodOnesStay) {
  struct TCase {
    const char* line;
    const char* problem;  // the start of the one problem the line makes
  };
  const TCase cases[] = {
      {"Read 2=regex:Humidity: ([0-9.]+", "[Channels] Read 2: bad pattern: missing )"},
      {"Read 2=regex:Humidity: [0-9.]+", "[Channels] Read 2: the pattern has 0 capture groups, not one"},
      {"Read 2=regex:(\\d+)\\.(\\d+)", "[Channels] Read 2: the pattern has 2 capture groups, not one"},
      {"Read 2=regex:(?P<v>\\d+)(x)", "[Channels] Read 2: the pattern has 2 capture groups, not one"},
      // A backreference is what a backtracking engine needs; RE2 has none.
      {"Read 2=regex:(a)\\1", "[Channels] Read 2: bad pattern: "},
      {"Read 2=json:sensors/0/t", "[Channels] Read 2: bad JSON pointer: it must be empty or begin with \"/\""},
      {"Read 2=json:/a~4", "[Channels] Read 2: bad JSON pointer: \"~\" must be followed by 0, 1, 2 or 3"},
      {"Read 2=json:/a~", "[Channels] Read 2: bad JSON pointer: \"~\" must be followed by 0, 1, 2 or 3"},
      {"Read 2=json:/a[k=v", "[Channels] Read 2: bad JSON pointer: \"[\" without its \"]\""},
      {"Read 2=json:/a[kv]", "[Channels] Read 2: bad JSON pointer: a step [member=value] needs its \"=\""},
      {"Read 2=json:/a]", "[Channels] Read 2: bad JSON pointer: \"]\" without its \"[\""},
      {"Read 2=json:/a[k=v]x", "[Channels] Read 2: bad JSON pointer: text after \"]\""},
      {"Read 2=json:/a[k=[v]]", "[Channels] Read 2: bad JSON pointer: \"[\" within [member=value]"},
      {"Read 2=xpath://td[2]", "[Channels] Read 2: unknown kind \"xpath\": write regex:<pattern> or json:<pointer>"},
      {"Read 2=21.4", "[Channels] Read 2: unknown kind \"21.4\""},
      {"Read 32=json:/t", "[Channels] Read 32: not a key of this section"},
      {"Read 07=json:/t", "[Channels] Read 07: not a key of this section"},
      {"Read 2=json:/t\r\nMultiply 2=0", "[Channels] Multiply 2: 0 would log every reading as 0"},
      {"Read 2=json:/t\r\nMultiply 2=1/0", "[Channels] Multiply 2: a fraction over 0"},
      {"Read 2=json:/t\r\nMultiply 2=x100", "[Channels] Multiply 2: not a number: \"x100\""},
      {"Read 2=json:/t\r\nMultiply 2=1e31", "[Channels] Multiply 2: out of range"},
      {"Read 2=json:/t\r\nMultiply 2=1.23456789012345678901", "[Channels] Multiply 2: more than 20 significant"},
      {"Read 2=json:/t\r\nAdd 2=1,5", "[Channels] Add 2: not a number: \"1,5\""},
      {"Read 2=json:/t\r\nMap 2=ON", "[Channels] Map 2: \"ON\" needs \":\" and its number"},
      {"Read 2=json:/t\r\nMap 2=ON:1,OFF", "[Channels] Map 2: \"OFF\" needs \":\" and its number"},
      {"Read 2=json:/t\r\nMap 2=ON:yes", "[Channels] Map 2: \"ON\": not a number: \"yes\""},
      {"Read 2=json:/t\r\nMap 2=ON:1,ON:2", "[Channels] Map 2: \"ON\" is given twice"},
      {"Read 2=json:/t\r\nMap 2=\"a,b:1", "[Channels] Map 2: a quoted text does not end"},
      {"Read 2=json:/t\r\nMap 2=:1", "[Channels] Map 2: an empty text"},
      {"Read 2=json:/t\r\nMap 2=", "[Channels] Map 2: no text:number pairs"},
      {"Multiply 5=10", "[Channels] Multiply 5: no Read 5 to go with it"},
      {"Read=json:/t", "[Channels] Read: not a key of this section"},
      {"read 2=json:/t", "[Channels] read 2: not a key of this section"},
      {"Name 5=Wind", "[Channels] Name 5: no Read 5 to go with it"},
      {"Unit 5=m/s", "[Channels] Unit 5: no Read 5 to go with it"},
      {"Metric 5=wind_speed", "[Channels] Metric 5: no Read 5 to go with it"},
      {"Read 2=json:/t\r\nName 2=Temp, inside", "[Channels] Name 2: may not hold a comma"},
      {"Read 2=json:/t\r\nUnit 2=m,s", "[Channels] Unit 2: may not hold a comma"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    const TChannelsSettings s = SettingsFrom(std::string("[Channels]\r\nRead 6=json:/good\r\n") + c.line + "\r\n");
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_EQ(s.problems[0].substr(0, std::string(c.problem).size()), c.problem) << s.problems[0];
    // The good channel is read all the same; the bad one is not read at all.
    ASSERT_EQ(s.channels.size(), 1u);
    EXPECT_EQ(s.channels[0].channel, 6);
  }
}

// ---- The header block -------------------------------------------------------------

TEST(ChannelHeader, OneLinePerChannelThatReadsBackAsWritten) {
  const TChannelsSettings s = SettingsFrom(
      "[Channels]\r\n"
      "Read 2=regex:Humidity: ([-0-9.]+) %, or so\r\n"
      "Name 2=Humidity\r\n"
      "Unit 2=%\r\n"
      "Read 4=json:/sensors/0/p\r\n");
  ASSERT_EQ(s.channels.size(), 2u);
  const std::string lines[] = {ChannelHeaderLine(s.channels[0]), ChannelHeaderLine(s.channels[1])};
  EXPECT_EQ(lines[0], "Channel 2: Humidity, %, regex:Humidity: ([-0-9.]+) %, or so");
  EXPECT_EQ(lines[1], "Channel 4: Channel 4, , json:/sensors/0/p");
  for (size_t i = 0; i < 2; ++i) {
    TChannelHeader h;
    ASSERT_TRUE(ParseChannelHeaderLine(lines[i], h)) << lines[i];
    EXPECT_EQ(h.channel, s.channels[i].channel);
    EXPECT_EQ(h.name, s.channels[i].name);
    EXPECT_EQ(h.unit, s.channels[i].unit);
    EXPECT_EQ(h.read, s.channels[i].reader.Text());
  }
  // Other lines of a data log are not channel lines.
  for (const char* other : {"26c14n05,2,65.3,   42", "Channel 32: X, , json:/", "Channel 07: X, , json:/",
                            "Channel 123: X, , json:/", "Channel 2 Humidity, %, json:/",
                            "Channel 2: Humidity", "Channel 2: Humidity, %", ""}) {
    TChannelHeader h;
    EXPECT_FALSE(ParseChannelHeaderLine(other, h)) << other;
  }
}

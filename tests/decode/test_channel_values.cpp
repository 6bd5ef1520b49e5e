// Readings as devices write them: numbers longer than a datum, readings to
// scale, words, numbers with their unit in a string, array entries picked by
// a key, and channels beyond the format-code page's eight. Each table is
// read through the settings as a user writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "decode/ChannelNumbers.h"
#include "decode/Channels.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

TChannelsSettings SettingsFrom(const std::string& fileText) {
  TempDir dir;
  const std::string path = dir.file("Tavloini.txt");
  WriteFileAtomically(path, fileText);
  return ReadChannelsSettings(TIniFile(path));
}

// One channel 3 of the given keys (each "Key=value", without the channel).
TChannelConfig Channel3(const std::vector<std::string>& keys) {
  std::string file = "[Channels]\r\n";
  for (const std::string& k : keys) {
    const size_t eq = k.find('=');
    file += k.substr(0, eq) + " 3" + k.substr(eq) + "\r\n";
  }
  const TChannelsSettings s = SettingsFrom(file);
  EXPECT_EQ(s.problems, std::vector<std::string>{});
  if (s.channels.size() != 1) {
    ADD_FAILURE() << "no channel from " << file;
    return TChannelConfig{3, "x", "", TChannelReader("json:"), {}, {}, {}};
  }
  return s.channels[0];
}

struct TWant {
  bool ok;
  std::string text;  // the value when ok, the start of the reason when not
  bool rounded = false;
};

void Expect(const TChannelReading& r, const TWant& w) {
  EXPECT_EQ(r.ok, w.ok) << "value \"" << r.value << "\", reason \"" << r.reason << "\"";
  if (w.ok) EXPECT_EQ(r.value, w.text);
  else EXPECT_EQ(r.reason.substr(0, w.text.size()), w.text) << r.reason;
  EXPECT_EQ(r.rounded, w.rounded) << r.roundedNote;
  EXPECT_EQ(r.roundedNote.empty(), !r.rounded) << r.roundedNote;
}

}  // namespace

// ---- Long numbers ---------------------------------------------------------------

// An inverter writes its doubles with 17 significant digits. They are
// rounded in decimal on the text, half to even, to the 15 digits a datum
// holds (14 decimals below 1), never through a double.
TEST(ChannelLongNumbers, RoundedHalfToEvenOnTheText) {
  const std::string manyThrees = "0." + std::string(300, '3');
  // A tie decided by a digit far beyond the ones kept in full.
  const std::string tieThenOne = "0.123456789012345" + std::string(250, '0') + "1";
  const std::string tieThenZeros = "0.123456789012345" + std::string(250, '0');
  struct TCase {
    std::string number;
    TWant want;
  };
  const TCase cases[] = {
      {"557.33000000000004", {true, "557.330000000000", true}},
      {"3084583.8405555557", {true, "3084583.84055556", true}},
      {"-0.30000000000000004", {true, "-0.30000000000000", true}},
      // Ties go to the even neighbour.
      {"1.000000000000005", {true, "1.00000000000000", true}},
      {"1.000000000000015", {true, "1.00000000000002", true}},
      {"-2.5000000000000051", {true, "-2.50000000000001", true}},
      {"0.1234567890123450", {true, "0.12345678901234", true}},
      {tieThenOne, {true, "0.12345678901235", true}},
      {tieThenZeros, {true, "0.12345678901234", true}},
      {manyThrees, {true, "0.33333333333333", true}},
      // A carry into a new whole digit.
      {"99999999999999.95", {true, "100000000000000", true}},
      {"999999999999999.5", {false, "too large: 16 digits before the point (at most 15)"}},
      // Zeros beyond the datum go without changing the value: nothing to say.
      {"557.33000000000000000", {true, "557.330000000000", false}},
      {"0000000000000000021.5", {true, "21.5", false}},
      // Within the datum the number stays as written.
      {"123456789012345", {true, "123456789012345"}},
      {"0.12345678901234", {true, "0.12345678901234"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.number.substr(0, 40));
    Expect(NormalisedNumber(c.number), c.want);
    // A JSON number, a JSON string and a captured text agree.
    // JSON has no leading zeros.
    if (!c.number.starts_with("00")) Expect(TChannelReader("json:/v").Read("{\"v\": " + c.number + "}"), c.want);
    Expect(TChannelReader("json:/v").Read("{\"v\": \"" + c.number + "\"}"), c.want);
    Expect(TChannelReader("regex:v=([0-9.-]+)").Read("v=" + c.number), c.want);
  }
  // What the log is told, once per channel (decode/extract.cpp).
  const TChannelReading r = TChannelReader("json:/Body/P_Grid").Read(R"({"Body": {"P_Grid": 557.33000000000004}})");
  EXPECT_EQ(r.roundedNote, "557.33000000000004 has more than 15 significant digits; logged as 557.330000000000");
  EXPECT_EQ(NormalisedNumber("0.0000000000000001").roundedNote,
            "0.0000000000000001 has more digits than a datum holds (15); logged as 0.00000000000000");
}

// ---- Scale ----------------------------------------------------------------------

TEST(ChannelScale, NumberTimesMultiplyPlusAddInDecimal) {
  struct TCase {
    const char* multiply;  // nullptr: no key
    const char* add;
    const char* number;
    TWant want;
  };
  const TCase cases[] = {
      // A sensor's hundredths of a degree, exact: no double's 21.339999...
      {"0.01", nullptr, "2134", {true, "21.34"}},
      {"0.01", nullptr, "-5", {true, "-0.05"}},
      {"0.01", nullptr, "2130", {true, "21.30"}},
      {"1000", nullptr, "1.5", {true, "1500"}},
      {"1e-3", nullptr, "1234567", {true, "1234.567"}},
      {"0.1", "-273.15", "2964", {true, "23.25"}},
      {nullptr, "0.5", "1", {true, "1.5"}},
      {nullptr, "-20", "5.25", {true, "-14.75"}},
      {"3.6", nullptr, "2.5", {true, "9.00"}},
      {"-1", nullptr, "7", {true, "-7"}},
      // Watt-minutes to kWh: exact where the quotient ends, else rounded.
      {"1/60000", nullptr, "123456", {true, "2.0576"}},
      {"1/60000", nullptr, "100000", {true, "1.66666666666667", true}},
      {"1 / 60000", nullptr, "7", {true, "0.00011666666667", true}},
      {"1/3", "1", "1", {true, "1.33333333333333", true}},
      // The device's long number scaled in full, then rounded once.
      {"0.01", nullptr, "557.33000000000004", {true, "5.57330000000000", true}},
      {"100", nullptr, "12345678901234.5", {false, "too large: 16 digits before the point (at most 15)"}},
      // A number too long for a datum of its own that scaling brings in.
      {"0.001", nullptr, "123456789012345678", {true, "123456789012346", true}},
      {"0.001", nullptr, "1234567890123456", {true, "1234567890123.46", true}},
      // The factor's own zeros give the reading no decimals.
      {"1000.00", nullptr, "2", {true, "2000"}},
      {"0.0100", nullptr, "2134", {true, "21.34"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.multiply ? c.multiply : "-") + " " + (c.add ? c.add : "-") + " " + c.number);
    std::vector<std::string> keys = {"Read=json:/v"};
    if (c.multiply) keys.push_back(std::string("Multiply=") + c.multiply);
    if (c.add) keys.push_back(std::string("Add=") + c.add);
    const TChannelConfig ch = Channel3(keys);
    Expect(ch.reader.Read(std::string("{\"v\": ") + c.number + "}"), c.want);
    Expect(ch.reader.Read(std::string("{\"v\": \"") + c.number + "\"}"), c.want);
  }
}

// The run header says how the readings were logged; the viewer reads the
// line back, rule and all.
TEST(ChannelScale, TheHeaderLineSaysTheRule) {
  struct TCase {
    std::vector<std::string> keys;
    const char* line;
  };
  const TCase cases[] = {
      {{"Read=json:/t", "Name=Air", "Unit=\xC2\xB0" "C", "Multiply=0.01"},
       "Channel 3: Air, \xC2\xB0" "C, logged as reading * 0.01, json:/t"},
      {{"Read=json:/t", "Name=Air", "Multiply=0.1", "Add=-273.15"},
       "Channel 3: Air, , logged as reading * 0.1 - 273.15, json:/t"},
      {{"Read=regex:E=(\\d+), ok", "Name=Energy", "Unit=kWh", "Multiply=1/60000"},
       "Channel 3: Energy, kWh, logged as reading * 1/60000 rounded to 15 significant digits, regex:E=(\\d+), ok"},
      {{"Read=json:/t", "Name=Offset", "Add=5"}, "Channel 3: Offset, , logged as reading + 5, json:/t"},
      {{"Read=json:/t", "Name=Plain", "Map=ON:1,OFF:0"}, "Channel 3: Plain, , json:/t"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    const TChannelConfig ch = Channel3(c.keys);
    const std::string line = ChannelHeaderLine(ch);
    EXPECT_EQ(line, c.line);
    TChannelHeader h;
    ASSERT_TRUE(ParseChannelHeaderLine(line, h));
    EXPECT_EQ(h.channel, 3);
    EXPECT_EQ(h.name, ch.name);
    EXPECT_EQ(h.unit, ch.unit);
    EXPECT_EQ(h.rule, ch.reader.Rule().Text());
    EXPECT_EQ(h.read, ch.reader.Text());
  }
}

// ---- Words ----------------------------------------------------------------------

TEST(ChannelWords, BooleansMappedTextsAndNumbersWithTheirUnit) {
  const std::string page = R"({"relay": true, "off": false, "none": null, "switch": "ON", "dim": "OFF",
    "odd": "BLINK", "label": "a,b", "humidity": "96%", "spaced": "96 %", "air": "21.4 °C",
    "rh": "55 %RH", "bare": "96", "word": "high"})";
  struct TCase {
    std::vector<std::string> keys;
    TWant want;
  };
  const TCase cases[] = {
      {{"Read=json:/relay"}, {true, "1"}},
      {{"Read=json:/off"}, {true, "0"}},
      {{"Read=json:/none"}, {false, "not a number: null"}},
      {{"Read=json:/relay", "Multiply=100"}, {true, "100"}},
      {{"Read=json:/relay", "Map=true:5,false:-5"}, {true, "5"}},
      {{"Read=json:/switch", "Map=ON:1,OFF:0"}, {true, "1"}},
      {{"Read=json:/dim", "Map=ON:1, OFF : 0"}, {true, "0"}},
      {{"Read=json:/switch", "Map=on:1,off:0"}, {false, "not a number: \"ON\" is none of the Map's texts (on, off)"}},
      {{"Read=json:/odd", "Map=ON:1,OFF:0"}, {false, "not a number: \"BLINK\" is none of the Map's texts (ON, OFF)"}},
      {{"Read=json:/label", "Map=\"a,b\":2,\"x:y\":3"}, {true, "2"}},
      {{"Read=json:/switch", "Map=ON:1", "Multiply=0.5"}, {true, "0.5"}},
      // With a Map, a number is still a number.
      {{"Read=json:/bare", "Map=ON:1"}, {true, "96"}},
      {{"Read=json:/switch"}, {false, "not a number: \"ON\""}},
      {{"Read=regex:state=(\\w+)", "Map=ON:1,OFF:0"}, {true, "1"}},
      // A number and its unit in one string.
      {{"Read=json:/humidity", "Unit=%"}, {true, "96"}},
      {{"Read=json:/spaced", "Unit=%"}, {true, "96"}},
      {{"Read=json:/air", "Unit=\xC2\xB0" "C"}, {true, "21.4"}},
      {{"Read=json:/air", "Unit=\xB0" "C"}, {true, "21.4"}},  // a Latin-1 settings file
      {{"Read=json:/humidity", "Unit=%", "Multiply=0.01"}, {true, "0.96"}},
      {{"Read=json:/humidity"}, {false, "not a number: \"96%\""}},
      {{"Read=json:/rh", "Unit=%"}, {false, "not a number: \"55 %RH\""}},
      {{"Read=json:/humidity", "Unit=RH"}, {false, "not a number: \"96%\""}},
      {{"Read=json:/word", "Unit=%"}, {false, "not a number: \"high\""}},
  };
  for (const TCase& c : cases) {
    std::string trace;
    for (const std::string& k : c.keys) trace += k + " ";
    SCOPED_TRACE(trace);
    const TChannelConfig ch = Channel3(c.keys);
    if (c.keys[0].starts_with("Read=regex:")) Expect(ch.reader.Read("<p>state=ON</p>"), c.want);
    else Expect(ch.reader.Read(page), c.want);
  }
}

// ---- Entries by key ---------------------------------------------------------------

// Particle sensors and gateways list their readings in an order of their
// own; a step [member=value] finds the entry whatever its place.
TEST(ChannelEntriesByKey, TheFirstElementWithThatMember) {
  const std::string shuffled[] = {
      R"({"sensordatavalues": [{"value_type": "P2", "value": "8.10"}, {"value_type": "P1", "value": "12.30"},
          {"value_type": "temperature", "value": "3.5"}, {"value_type": "P1", "value": "99"}]})",
      R"({"sensordatavalues": [{"value": "3.5", "value_type": "temperature"}, {"value_type": "P1", "value": "12.30"},
          {"value_type": "P2", "value": "8.10"}]})",
  };
  for (const std::string& page : shuffled) {
    SCOPED_TRACE(page.substr(0, 60));
    Expect(TChannelReader("json:/sensordatavalues[value_type=P1]/value").Read(page), {true, "12.30"});
    Expect(TChannelReader("json:/sensordatavalues[value_type=P2]/value").Read(page), {true, "8.10"});
    Expect(TChannelReader("json:/sensordatavalues[value_type=humidity]/value").Read(page),
           {false, "no entry with \"value_type=humidity\""});
  }
  const std::string page = R"({
    "sensors": [{"id": "0x07", "t": 1}, {"id": 7.0, "t": 2}, {"id": "7", "t": 3}, {"id": true, "t": 4},
                {"name": "x", "t": 5}, 12, [1], {"id": {"deep": 1}, "t": 6}],
    "inverters": {"A1": {"serial": 1234, "p": 500}, "B2": {"serial": 5678, "p": 750}},
    "odd[1]": {"a/b": {"k~": 9}},
    "list": [{"k]": "v[1]", "x": 10}, {"k=": "v", "x": 11}],
    "flat": 5
  })";
  struct TCase {
    const char* read;
    TWant want;
  };
  const TCase cases[] = {
      {"json:/sensors[id=0x07]/t", {true, "1"}},
      // A number is compared as a number, a string as a string.
      {"json:/sensors[id=7]/t", {true, "2"}},
      {"json:/sensors[id=7e0]/t", {true, "2"}},
      {"json:/sensors[id=07.00]/t", {true, "2"}},
      {"json:/sensors[id=true]/t", {true, "4"}},
      {"json:/sensors[name=x]/t", {true, "5"}},
      {"json:/sensors[id=8]/t", {false, "no entry with \"id=8\""}},
      // Of an object's members, too: inverters by serial.
      {"json:/inverters[serial=5678]/p", {true, "750"}},
      // RFC 6901 escapes within names and selectors; ~2 and ~3 are [ and ].
      {"json:/odd~21~3/a~1b/k~0", {true, "9"}},
      {"json:/list[k~3=v~21~3]/x", {true, "10"}},
      {"json:/flat[id=1]", {false, "no entry with \"id=1\": not an array or object"}},
      {"json:/sensors/1/t", {true, "2"}},
  };
  const TChannelPage shared(page);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.read);
    const TChannelReader reader(c.read);
    ASSERT_TRUE(reader.Valid()) << reader.Problem();
    Expect(reader.Read(shared), c.want);
  }
  // A top-level array.
  Expect(TChannelReader("json:/[type=b]/v").Read(R"([{"type":"a","v":1},{"type":"b","v":2}])"), {true, "2"});
}

// ---- More channels ------------------------------------------------------------------

TEST(ChannelsSettings, ChannelsUpToThirtyOneAreNamedChannels) {
  std::string file = "[Channels]\r\n";
  for (int n : {31, 8, 0, 15, 10}) file += "Read " + std::to_string(n) + "=json:/c" + std::to_string(n) + "\r\n";
  file += "Name 31=String 31\r\nUnit 31=A\r\nMultiply 31=0.1\r\nMap 10=ON:1\r\n";
  const TChannelsSettings s = SettingsFrom(file);
  EXPECT_EQ(s.problems, std::vector<std::string>{});
  std::vector<int> channels;
  for (const TChannelConfig& c : s.channels) channels.push_back(c.channel);
  EXPECT_EQ(channels, (std::vector<int>{0, 8, 10, 15, 31}));
  const auto readings = ReadChannels(s, R"({"c0":1,"c8":2,"c10":"ON","c15":4,"c31":55})");
  ASSERT_EQ(readings.size(), 5u);
  const char* const values[] = {"1", "2", "1", "4", "5.5"};
  for (size_t i = 0; i < readings.size(); ++i) Expect(readings[i], {true, values[i]});
  EXPECT_EQ(ChannelHeaderLine(s.channels[4]), "Channel 31: String 31, A, logged as reading * 0.1, json:/c31");
  TChannelHeader h;
  ASSERT_TRUE(ParseChannelHeaderLine(ChannelHeaderLine(s.channels[4]), h));
  EXPECT_EQ(h.channel, 31);
  // A key names a channel 0 to 31, written without a leading zero.
  for (const char* key : {"Read 32", "Read 08", "Read 100", "Read -1", "Read 3x"}) EXPECT_EQ(KeyChannel(key, "Read"), -1) << key;
  EXPECT_EQ(KeyChannel("Above 31", "Above"), 31);
  EXPECT_EQ(KeyChannel("Read 0", "Read"), 0);
}

// ---- The decimal arithmetic on its own ---------------------------------------------

TEST(ChannelNumbers, SumsProductsAndQuotientsAreExact) {
  struct TCase {
    const char* a;
    char op;
    const char* b;
    const char* exact;  // the result written out
  };
  const TCase cases[] = {
      {"0.1", '+', "0.2", "0.3"},
      {"1.10", '+', "-1.1", "0.00"},
      {"-5", '+', "2.25", "-2.75"},
      {"123456789", '*', "0.001", "123456.789"},
      {"-0.5", '*', "-0.5", "0.25"},
      {"1", '/', "8", "0.125"},
      {"120000", '/', "60000", "2"},
      {"10", '/', "4", "2.5"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + c.op + c.b);
    const auto a = DecimalOf(c.a), b = DecimalOf(c.b);
    ASSERT_TRUE(a && b);
    const TDecimal r = c.op == '+' ? Sum(*a, *b) : c.op == '*' ? Product(*a, *b) : Quotient(*a, *b);
    EXPECT_EQ(DecimalText(r), c.exact);
  }
  // A number far below the other's digits and any datum's counts only as a
  // little more or less, which rounding still sees.
  for (const char* tiny : {"1e-30", "-1e-30", "1e-999999"}) {
    SCOPED_TRACE(tiny);
    const TDatumFit fit = FitDatum(Sum(*DecimalOf(tiny), *DecimalOf("1")));
    EXPECT_TRUE(fit.ok);
    EXPECT_EQ(fit.text, "1.00000000000000");
    EXPECT_TRUE(fit.rounded);
  }
  const TDatumFit half = FitDatum(Sum(*DecimalOf("1e-30"), *DecimalOf("0.000000000000005")));
  EXPECT_EQ(half.text, "0.00000000000001");  // past the tie: up
  EXPECT_TRUE(SameNumber(*DecimalOf("7"), *DecimalOf("7.000")));
  EXPECT_TRUE(SameNumber(*DecimalOf("0"), *DecimalOf("-0.0")));
  EXPECT_FALSE(SameNumber(*DecimalOf("7"), *DecimalOf("70")));
  EXPECT_FALSE(SameNumber(*DecimalOf("7"), *DecimalOf("-7")));
  EXPECT_FALSE(DecimalOf("1e"));
  EXPECT_FALSE(DecimalOf("."));
  EXPECT_FALSE(DecimalOf("1.2.3"));
}

// ---- The README -----------------------------------------------------------------------

// The examples of the README's "Channels" section as a user copies them,
// each against a page of the shape it was written for.
TEST(ChannelsReadme, EachExampleReadsThePageItServes) {
  std::ifstream in(TAVLO_SOURCE_DIR "/README.md");
  ASSERT_TRUE(in) << "README.md";
  std::vector<std::string> blocks;
  bool inSection = false, inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inSection = line == "## Channels";
    if (!inSection) continue;
    const bool code = line.starts_with("    ");
    if (code && !inBlock) blocks.emplace_back();
    if (code) blocks.back() += line.substr(4) + "\r\n";
    inBlock = code;
  }
  struct TCase {
    const char* starts;  // the block's first line
    std::string page;
    std::vector<std::string> values;
  };
  const TCase cases[] = {
      {"Read 3=json:/Body/P_Grid", R"({"Body": {"P_Grid": 557.33000000000004, "E_Total": 3084583.8405555557}})",
       {"557.330000000000"}},
      {"Read 5=json:/state/temperature",
       R"({"state": {"temperature": 2134}, "probe": {"k": 296.4}, "note": "Energy: 123456 Wmin"})",
       {"21.34", "2.0576", "23.25"}},
      {"Read 2=json:/hum", "{\"hum\": \"96%\", \"temp\": \"21.4 \xC2\xB0" "C\"}", {"96", "21.4"}},
      {"Read 2=json:/sensordatavalues[value_type=P1]/value",
       R"({"sensordatavalues": [{"value_type": "P2", "value": "8.10"}, {"value_type": "P1", "value": "12.30"}],
           "sensors": [{"id": "0x01", "temperature": 1}, {"id": "0x07", "temperature": 19.5}],
           "inverters": [{"serial": 1234, "power": 1}, {"serial": 5678, "power": 750}]})",
       {"12.30", "19.5", "750"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.starts);
    const auto block = std::find_if(blocks.begin(), blocks.end(),
                                    [&](const std::string& b) { return b.starts_with(std::string(c.starts) + "\r\n"); });
    ASSERT_NE(block, blocks.end()) << "no such example in the README";
    const TChannelsSettings s = SettingsFrom("[Channels]\r\n" + *block);
    EXPECT_EQ(s.problems, std::vector<std::string>{});
    const std::vector<TChannelReading> readings = ReadChannels(s, c.page);
    ASSERT_EQ(readings.size(), c.values.size());
    for (size_t i = 0; i < readings.size(); ++i) {
      EXPECT_TRUE(readings[i].ok) << readings[i].reason;
      EXPECT_EQ(readings[i].value, c.values[i]);
    }
  }
}

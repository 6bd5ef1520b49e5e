#pragma once
// Named channels read from any page: the read-only [Channels] section of the
// settings file and the readers it configures.
//
//   [Channels]
//   Read 2=regex:Humidity: ([-+0-9.,]+) %
//   Name 2=Humidity
//   Unit 2=%
//   Read 3=json:/sensors/0/p
//   Metric 3=air_pressure_hectopascals
//
//   Read 4=json:/sensordatavalues[value_type=P1]/value
//   Multiply 5=0.01
//   Add 5=-273.15
//   Map 6=ON:1,OFF:0
//
// Channels 0 to 31 may be configured; channel 1 only when its Read key is set
// (otherwise it stays the format-code channel). A channel exists when its Read
// key holds text; Name defaults to "Channel n", Unit to nothing.
//
// A Read text is "regex:" and a pattern with exactly one capture group, run by
// RE2 (time linear in the page, bounded memory, bytes matched as bytes; the
// first match counts, and it may span at most 8 KB of the page, which keeps
// finding its group cheap), or "json:" and an RFC 6901 pointer into the page
// read as JSON (pages up to 4 MB; a JSON number, a string holding a number,
// or true and false as 1 and 0, is the value). A step of the pointer may end
// in "[member=value]": of the array (or object) there, the first element
// whose member is that string, or that number compared as a number; "~2" and
// "~3" stand for "[" and "]" in a name.
//
// Every reading ends as a value with a reason: the number as the device wrote
// it, or a failed reading with a short reason ("no match", "not a number:
// \"n/a\"", "no such JSON member", "too large: 16 digits before the point (at
// most 15)", ...). A number is an optional sign, digits and at most one
// decimal point, which may be a comma, blanks around it ignored; it is given
// in the data log's form: a comma as a point, a leading "+" dropped, a bare
// point given its zero (".5" gives "0.5", "7." gives "7"). A JSON number is
// taken as its own text, never through a double ("21.4" stays 21.4); one with
// an exponent is written out in full ("1.5e3" gives "1500"). A number with
// more digits than a record line's datum holds (text/RecordLine.h) is rounded
// half to even, in decimal, to the digits that fit, and says so (rounded).
//
// Map n gives texts their numbers (a captured text, a JSON string or word);
// Unit n, when a JSON string holds a number and that unit ("96%"), lets the
// number be read. Multiply n (a decimal or a fraction "1/60000") and Add n
// make the logged reading number * Multiply + Add, worked out in decimal:
// exact where the datum holds the result, else rounded as above.
//
// The JSON reader walks the page's text to the pointer's target and no
// further: a byte that is no UTF-8, or a number no double holds, fails only
// the channels whose pointer reaches it; a page whose structure is broken
// fails every JSON channel with the same reason. Its depth is bounded.
//
// Reading the channels of a page takes a bounded time: a pattern searches the
// page a window at a time and gives up when its share of the budget is spent
// ("over its time budget") or a stop is asked for ("abandoned: the program
// is closing"); a JSON walk is linear in the page and heeds a stop.
//
// Nothing here throws, touches a window or the disk, or keeps state between
// calls: a configured channel list is a value and may be read from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "decode/ChannelNumbers.h"
#include "text/RecordLine.h"

namespace tavlo {

class TIniFile;

inline constexpr const char* KChannelsSection = "Channels";
// The channels a [Channels] section may name. Those beyond the format-code
// page's (0 to 7) are named channels only.
inline constexpr int KChannelFirst = 0;
inline constexpr int KChannelLast = KChannelHeaderMax;

// The outcome of reading one channel from one page.
struct TChannelReading {
  bool ok = false;
  std::string value;   // the normalised number when ok
  std::string reason;  // why there is no value when not ok, for a log line
  // The device's number had more digits than a datum holds and the value is
  // rounded; roundedNote says so for the log: "557.33000000000004 has more
  // than 15 significant digits; logged as 557.330000000000".
  bool rounded = false;
  std::string roundedNote;
};

// How a channel's number becomes its logged reading: Multiply n, Add n and
// Map n of [Channels], and Unit n for a number with its unit in a string.
struct TChannelRule {
  TDecimal multiply{false, "1", 0};
  TDecimal divide{false, "1", 0};  // the fraction's denominator
  TDecimal add;
  bool scales = false;  // Multiply or Add was given
  // Map n, in the order written: a text and its number.
  std::vector<std::pair<std::string, TDecimal>> words;
  std::string unit;
  // Whether every reading's result is exact in decimal, so that only a
  // result longer than a datum is rounded: no fraction, and Multiply a power
  // of ten.
  bool Exact() const;
  // " * 0.01 - 273.15", " * 1/60000": what is done to the number.
  std::string Expression() const;
  // The header line's words for it: "logged as reading * 0.01 - 273.15",
  // with " rounded to 15 significant digits" where it is not exact; empty
  // when nothing scales.
  std::string Text() const;
};
// The keys' texts into a rule; each gives why its text cannot be used, or
// nothing. Multiply: a decimal other than 0, or a fraction of two ("1/60000"),
// of at most 20 significant digits each and within 1e-30 to 1e30; Add: a
// decimal as Multiply's; Map: text:number pairs separated by commas, a text
// in double quotes when it holds a comma, colon or blanks at its ends.
std::string ParseMultiply(const std::string& text, TChannelRule& rule);
std::string ParseAdd(const std::string& text, TChannelRule& rule);
std::string ParseMap(const std::string& text, TChannelRule& rule);

// The value rule on its own: the text as a number in the data log's form, or
// why it is not one.
TChannelReading NormalisedNumber(std::string_view text);

// A JSON number's text ("-1.5e3") written out without an exponent ("-1500"),
// or why it cannot be a reading.
TChannelReading JsonNumberReading(std::string_view number);

// What reading one page may take.
struct TReadBudget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Asked between steps: true ends the reading at once.
  std::function<bool()> stop;
};

// All the channels of one page together; each channel may use the part of
// it the channels before it left.
inline constexpr std::chrono::milliseconds KChannelsReadBudget{250};

// A page as the readers see it: parsed as JSON only when a JSON reader asks,
// and then only once however many ask. It refers to the page's bytes, which
// must outlive it.
class TChannelPage {
public:
  explicit TChannelPage(std::string_view page);
  ~TChannelPage();
  TChannelPage(const TChannelPage&) = delete;
  TChannelPage& operator=(const TChannelPage&) = delete;
  std::string_view Text() const { return text_; }

  struct TJson;
  // Why the page as a whole is no JSON document (empty when it is one);
  // looked at once, by the first JSON reader.
  std::string JsonProblem(const TReadBudget& budget) const;

private:
  std::string_view text_;
  mutable std::unique_ptr<TJson> json_;
};

// One compiled Read text. Copies share the compiled form.
class TChannelReader {
public:
  enum class TKind { Regex, Json };

  // Compiles "regex:<pattern>" or "json:<pointer>". When it cannot, Valid()
  // is false and Problem() says why ("bad pattern: ...", "the pattern has 2
  // capture groups, not one", "bad JSON pointer: ...", "unknown kind ...").
  // Every reading it gives has gone through `rule`.
  explicit TChannelReader(const std::string& readText, TChannelRule rule = {});

  bool Valid() const { return problem_.empty(); }
  const std::string& Problem() const { return problem_; }
  TKind Kind() const { return kind_; }
  // The Read text as written in the settings.
  const std::string& Text() const { return text_; }
  const TChannelRule& Rule() const { return rule_; }

  // The channel's value in the page.
  TChannelReading Read(const TChannelPage& page, const TReadBudget& budget = {}) const;
  TChannelReading Read(std::string_view page, const TReadBudget& budget = {}) const {
    return Read(TChannelPage(page), budget);
  }

  struct TCompiled;

private:
  std::string text_;
  TChannelRule rule_;
  TKind kind_ = TKind::Regex;
  std::string problem_;
  std::shared_ptr<const TCompiled> compiled_;
};

struct TChannelConfig {
  int channel = 0;
  std::string name;  // never empty, never holds a comma
  std::string unit;  // may be empty, never holds a comma
  TChannelReader reader;
  // The metric name the published metrics give the channel instead of the
  // one its unit makes (Metric n); empty for none. Not checked here.
  std::string metric;
  // Name and unit as the panes and the legend show them: Latin-1, the
  // settings file's UTF-8 converted once when it is read.
  std::string shownName, shownUnit;
};

struct TChannelsSettings {
  // Whether the file has a [Channels] section at all: without one nothing of
  // the program's output changes.
  bool present = false;
  // The channels that can be read, in channel order.
  std::vector<TChannelConfig> channels;
  // One line per bad entry, naming its key ("Read 3: bad pattern: ..."); the
  // entry's channel is left out of channels.
  std::vector<std::string> problems;
};

// A per-channel key of a settings section ("Read 3", "Above 3"): the channel
// it names for that kind of key, or -1.
int KeyChannel(const std::string& key, std::string_view kind);
// The key of that kind for the channel: ChannelKey("Read", 3) is "Read 3".
std::string ChannelKey(const char* kind, int channel);

// The [Channels] section of the settings as a value.
TChannelsSettings ReadChannelsSettings(const TIniFile& ini);

// Every configured channel's reading from one page, in the order of
// settings.channels, within `budget` all together: channel k of n has until
// k + 1 n-ths of it have passed and at least one step while any of the budget
// is left; once it is spent, the channels left fail unread. A page is looked
// at as JSON at most once. `stop`, when given, is asked between steps.
std::vector<TChannelReading> ReadChannels(const TChannelsSettings& settings, std::string_view page,
                                          std::chrono::milliseconds budget = KChannelsReadBudget,
                                          std::function<bool()> stop = {});

// Settings text as the panes show it: UTF-8 as Latin-1 (a character beyond
// it as "?"), any other text as it is.
std::string SettingsTextAsShown(const std::string& text);

// The data log's header-block line for a channel (text/RecordLine.h):
// "Channel 2: Humidity, %, regex:Humidity: ([-+0-9.,]+) %", with its rule
// before the Read text where it scales: "Channel 5: Air, °C, logged as
// reading * 0.01, json:/t".
std::string ChannelHeaderLine(const TChannelConfig& channel);

}  // namespace tavlo

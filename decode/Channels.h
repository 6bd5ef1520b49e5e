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
// Channels 0 and 2 to 7 may be configured; channel 1 only when its Read key
// is set (otherwise it stays the format-code channel). A channel exists when
// its Read key holds text; Name defaults to "Channel n", Unit to nothing.
//
// A Read text is "regex:" and a pattern with exactly one capture group, run by
// RE2 (time linear in the page, bounded memory, bytes matched as bytes; the
// first match counts, and it may span at most 8 KB of the page, which keeps
// finding its group cheap), or "json:" and an RFC 6901 pointer into the page
// parsed as JSON by Qt (pages up to 4 MB; a JSON number, or a string holding
// a number, is the value).
//
// Every reading ends as a value with a reason: a decimal number (optional
// sign, digits, at most one decimal point, which may be a comma; blanks
// around it ignored) normalised to a plain form ("+1,5" gives "1.5", ".5"
// gives "0.5", "7." gives "7"), or a failed reading with a short reason
// ("no match", "not a number: \"n/a\"", "no such JSON member", ...).
//
// Nothing here throws, touches a window or the disk, or keeps state between
// calls: a configured channel list is a value and may be read from any thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

class TIniFile;

inline constexpr const char* KChannelsSection = "Channels";
// The channels a [Channels] section may name.
inline constexpr int KChannelFirst = 0;
inline constexpr int KChannelLast = 7;

// The outcome of reading one channel from one page.
struct TChannelReading {
  bool ok = false;
  std::string value;   // the normalised number when ok
  std::string reason;  // why there is no value when not ok, for a log line
};

// The value rule on its own: the text as a number in the plain form, or why
// it is not one.
TChannelReading NormalisedNumber(std::string_view text);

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
  // The parsed document, or why there is none.
  const TJson& Json() const;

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
  explicit TChannelReader(const std::string& readText);

  bool Valid() const { return problem_.empty(); }
  const std::string& Problem() const { return problem_; }
  TKind Kind() const { return kind_; }
  // The Read text as written in the settings.
  const std::string& Text() const { return text_; }

  // The channel's value in the page.
  TChannelReading Read(const TChannelPage& page) const;
  TChannelReading Read(std::string_view page) const { return Read(TChannelPage(page)); }

  struct TCompiled;

private:
  std::string text_;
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

// The [Channels] section of the settings as a value.
TChannelsSettings ReadChannelsSettings(const TIniFile& ini);

// Every configured channel's reading from one page, in the order of
// settings.channels; a page is parsed as JSON at most once.
std::vector<TChannelReading> ReadChannels(const TChannelsSettings& settings, std::string_view page);

// The data log's header-block line for a channel:
// "Channel 2: Humidity, %, regex:Humidity: ([-+0-9.,]+) %".
std::string ChannelHeaderLine(const TChannelConfig& channel);

// The channel, name, unit and Read text of such a line; false for any other
// line.
struct TChannelHeader {
  int channel = 0;
  std::string name, unit, read;
};
bool ParseChannelHeaderLine(std::string_view line, TChannelHeader& out);

}  // namespace tavlo

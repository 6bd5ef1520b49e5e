#include "decode/Channels.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>
#include <charconv>
#include <optional>
#include <re2/re2.h>

#include "platform/HttpResponseReader.h"
#include "platform/IniFile.h"

namespace tavlo {

namespace {

constexpr std::string_view KRegexPrefix = "regex:";
constexpr std::string_view KJsonPrefix = "json:";

// The memory one pattern may take, compiled program and search caches
// together. Patterns are short; a page that outgrows the cache makes RE2 fall
// back to a slower search that is still linear, never to more memory.
constexpr int64_t KPatternMaxMem = 4 << 20;

// The longest stretch of page a match may span. RE2 finds where a match
// begins and ends in one linear pass whatever the pattern; finding where the
// capture group lies within it costs far more per byte, so it is done only on
// a stretch that a label and its reading can sensibly fill. A pattern that
// swallows a whole page of "a" is then a failed reading found in a few ms.
constexpr size_t KMatchSpanMax = 8 * 1024;

TChannelReading Failed(std::string reason) { return {false, {}, std::move(reason)}; }

// A bit of page text fit for a log line: short, one line, no control bytes.
std::string Quoted(std::string_view text) {
  constexpr size_t KMax = 24;
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < KMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (text.size() > KMax) out += "...";
  return out + "\"";
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A pointer token as a JSON member name: the settings are 8-bit text, which a
// file saved as UTF-8 fills with UTF-8 bytes; anything else is taken as
// Latin-1, as the settings reader gives it.
QString MemberName(const std::string& token) {
  const QString utf8 = QString::fromUtf8(token.data(), static_cast<qsizetype>(token.size()));
  if (!utf8.contains(QChar::ReplacementCharacter) || token.find("\xEF\xBF\xBD") != std::string::npos) return utf8;
  return QString::fromLatin1(token.data(), static_cast<qsizetype>(token.size()));
}

// An RFC 6901 pointer as its unescaped tokens, or nothing when it is not one.
std::optional<std::vector<std::string>> PointerTokens(std::string_view pointer, std::string& problem) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;  // the whole document
  if (pointer[0] != '/') {
    problem = "bad JSON pointer: it must be empty or begin with \"/\"";
    return std::nullopt;
  }
  size_t at = 1;
  for (;;) {
    const size_t end = std::min(pointer.find('/', at), pointer.size());
    std::string token;
    for (size_t i = at; i < end; ++i) {
      if (pointer[i] != '~') {
        token += pointer[i];
      } else if (i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        problem = "bad JSON pointer: \"~\" must be followed by 0 or 1";
        return std::nullopt;
      }
    }
    tokens.push_back(std::move(token));
    if (end == pointer.size()) break;
    at = end + 1;
  }
  return tokens;
}

// An array index as RFC 6901 writes it: "0", or digits without a leading zero.
std::optional<qsizetype> ArrayIndex(const std::string& token) {
  if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  qsizetype index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + (c - '0');
  }
  return index;
}

// A JSON number in the plain form: shortest digits that give the same double
// back, never an exponent.
std::string JsonNumberText(double value) {
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return {};
  return std::string(buffer, result.ptr);
}

}  // namespace

TChannelReading NormalisedNumber(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  const std::string_view t = text.substr(begin, end - begin);
  if (t.empty()) return Failed("not a number: empty");
  size_t i = 0;
  std::string sign;
  if (t[0] == '-' || t[0] == '+') {
    if (t[0] == '-') sign = "-";
    ++i;
  }
  std::string whole, fraction;
  bool point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      (point ? fraction : whole) += c;
    } else if ((c == '.' || c == ',') && !point) {
      point = true;
    } else {
      return Failed("not a number: " + Quoted(t));
    }
  }
  if (whole.empty() && fraction.empty()) return Failed("not a number: " + Quoted(t));
  std::string value = sign + (whole.empty() ? "0" : whole);
  if (!fraction.empty()) value += "." + fraction;
  return {true, std::move(value), {}};
}

// ---- The page ---------------------------------------------------------------

struct TChannelPage::TJson {
  QJsonValue root;
  std::string problem;  // why the page is not JSON; empty when it is
};

TChannelPage::TChannelPage(std::string_view page) : text_(page) {}
TChannelPage::~TChannelPage() = default;

const TChannelPage::TJson& TChannelPage::Json() const {
  if (json_) return *json_;
  json_ = std::make_unique<TJson>();
  if (text_.size() > KHttpBodyLimit) {
    json_->problem = "not JSON: page over 4 MB";
    return *json_;
  }
  // The parser reads the page where it lies; nothing is copied.
  const QByteArray bytes = QByteArray::fromRawData(text_.data(), static_cast<qsizetype>(text_.size()));
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError)
    json_->problem = "not JSON: " + error.errorString().toStdString() + " at byte " + std::to_string(error.offset);
  else if (doc.isObject())
    json_->root = doc.object();
  else if (doc.isArray())
    json_->root = doc.array();
  else
    json_->problem = "not JSON: empty document";
  return *json_;
}

// ---- The readers ------------------------------------------------------------

struct TChannelReader::TCompiled {
  std::unique_ptr<RE2> pattern;
  std::vector<std::string> pointer;
};

TChannelReader::TChannelReader(const std::string& readText) : text_(readText) {
  auto compiled = std::make_shared<TCompiled>();
  const std::string_view text = readText;
  if (text.starts_with(KRegexPrefix)) {
    kind_ = TKind::Regex;
    RE2::Options options;
    // Bytes as bytes: the settings file's text and the page's need not share
    // an encoding, and a pattern must never be refused for the page's bytes.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_max_mem(KPatternMaxMem);
    options.set_log_errors(false);
    const std::string pattern(text.substr(KRegexPrefix.size()));
    compiled->pattern = std::make_unique<RE2>(pattern, options);
    if (!compiled->pattern->ok()) {
      problem_ = "bad pattern: " + compiled->pattern->error();
    } else if (const int groups = compiled->pattern->NumberOfCapturingGroups(); groups != 1) {
      problem_ = "the pattern has " + std::to_string(groups) + " capture groups, not one";
    }
  } else if (text.starts_with(KJsonPrefix)) {
    kind_ = TKind::Json;
    if (auto tokens = PointerTokens(text.substr(KJsonPrefix.size()), problem_)) compiled->pointer = std::move(*tokens);
  } else {
    problem_ = "unknown kind " + Quoted(text.substr(0, text.find(':'))) + ": write regex:<pattern> or json:<pointer>";
  }
  if (problem_.empty()) compiled_ = std::move(compiled);
}

TChannelReading TChannelReader::Read(const TChannelPage& page) const {
  if (!compiled_) return Failed(problem_);
  if (kind_ == TKind::Regex) {
    const RE2& pattern = *compiled_->pattern;
    const re2::StringPiece text(page.Text().data(), page.Text().size());
    re2::StringPiece match[2];
    if (!pattern.Match(text, 0, text.size(), RE2::UNANCHORED, match, 1)) return Failed("no match");
    if (match[0].size() > KMatchSpanMax)
      return Failed("match too long (" + std::to_string(match[0].size()) + " bytes, at most " +
                    std::to_string(KMatchSpanMax) + "): narrow the pattern");
    // The same match again, now with its group; the page around it still
    // decides what "^", "$" and "\b" see.
    const size_t start = static_cast<size_t>(match[0].data() - text.data());
    if (!pattern.Match(text, start, start + match[0].size(), RE2::ANCHOR_BOTH, match, 2)) return Failed("no match");
    // A group that took no part in the match (in "(x)?") has no text at all.
    if (match[1].data() == nullptr) return Failed("not a number: empty");
    return NormalisedNumber(std::string_view(match[1].data(), match[1].size()));
  }

  const TChannelPage::TJson& json = page.Json();
  if (!json.problem.empty()) return Failed(json.problem);
  QJsonValue at = json.root;
  for (const std::string& token : compiled_->pointer) {
    if (at.isObject()) {
      const QJsonObject object = at.toObject();
      const auto member = object.constFind(MemberName(token));
      if (member == object.constEnd()) return Failed("no such JSON member");
      at = *member;
    } else if (at.isArray()) {
      const QJsonArray array = at.toArray();
      const auto index = ArrayIndex(token);
      if (!index || *index >= array.size()) return Failed("no such JSON member");
      at = array.at(*index);
    } else {
      return Failed("no such JSON member");
    }
  }
  switch (at.type()) {
    case QJsonValue::Double: {
      std::string value = JsonNumberText(at.toDouble());
      if (value.empty()) return Failed("not a number: out of range");
      return {true, std::move(value), {}};
    }
    case QJsonValue::String: {
      const QByteArray utf8 = at.toString().toUtf8();
      return NormalisedNumber(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    }
    case QJsonValue::Bool: return Failed("not a number: " + std::string(at.toBool() ? "true" : "false"));
    case QJsonValue::Null: return Failed("not a number: null");
    case QJsonValue::Object: return Failed("not a number: an object");
    case QJsonValue::Array: return Failed("not a number: an array");
    default: return Failed("no such JSON member");
  }
}

// ---- The settings -----------------------------------------------------------

namespace {

// "Read 3" and the like: the key's kind and channel, or -1.
int KeyChannel(const std::string& key, std::string_view kind) {
  if (key.size() != kind.size() + 2 || !key.starts_with(kind) || key[kind.size()] != ' ') return -1;
  const char digit = key.back();
  if (digit < '0' + KChannelFirst || digit > '0' + KChannelLast) return -1;
  return digit - '0';
}

std::string Key(const char* kind, int channel) { return std::string(kind) + " " + std::to_string(channel); }

std::string Problem(const std::string& key, const std::string& what) {
  return std::string("[") + KChannelsSection + "] " + key + ": " + what;
}

}  // namespace

TChannelsSettings ReadChannelsSettings(const TIniFile& ini) {
  TChannelsSettings out;
  const auto sections = ini.ReadSections();
  out.present = std::find(sections.begin(), sections.end(), KChannelsSection) != sections.end();
  if (!out.present) return out;

  for (const std::string& key : ini.ReadSection(KChannelsSection))
    if (KeyChannel(key, "Read") < 0 && KeyChannel(key, "Name") < 0 && KeyChannel(key, "Unit") < 0 &&
        KeyChannel(key, "Metric") < 0)
      out.problems.push_back(
          Problem(key, "not a key of this section (Read n, Name n, Unit n, Metric n with n 0 to 7)"));

  const std::string unset = "\x01";  // no key holds a control byte
  for (int n = KChannelFirst; n <= KChannelLast; ++n) {
    const std::string read = ini.ReadString(KChannelsSection, Key("Read", n), "");
    const std::string name = ini.ReadString(KChannelsSection, Key("Name", n), unset);
    const std::string unit = ini.ReadString(KChannelsSection, Key("Unit", n), unset);
    const std::string metric = ini.ReadString(KChannelsSection, Key("Metric", n), unset);
    if (read.empty()) {
      for (const auto& [kind, value] :
           {std::pair{"Name", &name}, std::pair{"Unit", &unit}, std::pair{"Metric", &metric}})
        if (*value != unset) out.problems.push_back(Problem(Key(kind, n), "no " + Key("Read", n) + " to go with it"));
      continue;
    }
    TChannelConfig channel{n, name == unset || name.empty() ? "Channel " + std::to_string(n) : name,
                           unit == unset ? std::string() : unit, TChannelReader(read)};
    // Checked where it is published, which says what it is published as instead.
    if (metric != unset) channel.metric = metric;
    bool good = true;
    // The header line separates name, unit and Read text with commas.
    for (const auto& [kind, value] : {std::pair{"Name", &channel.name}, std::pair{"Unit", &channel.unit}})
      if (value->find(',') != std::string::npos) {
        out.problems.push_back(Problem(Key(kind, n), "may not hold a comma"));
        good = false;
      }
    if (!channel.reader.Valid()) {
      out.problems.push_back(Problem(Key("Read", n), channel.reader.Problem()));
      good = false;
    }
    if (good) out.channels.push_back(std::move(channel));
  }
  return out;
}

std::vector<TChannelReading> ReadChannels(const TChannelsSettings& settings, std::string_view page) {
  const TChannelPage shared(page);
  std::vector<TChannelReading> out;
  out.reserve(settings.channels.size());
  for (const TChannelConfig& channel : settings.channels) out.push_back(channel.reader.Read(shared));
  return out;
}

// ---- The header block -------------------------------------------------------

std::string ChannelHeaderLine(const TChannelConfig& channel) {
  return "Channel " + std::to_string(channel.channel) + ": " + channel.name + ", " + channel.unit + ", " +
         channel.reader.Text();
}

bool ParseChannelHeaderLine(std::string_view line, TChannelHeader& out) {
  constexpr std::string_view KStart = "Channel ";
  if (!line.starts_with(KStart) || line.size() < KStart.size() + 3) return false;
  const char digit = line[KStart.size()];
  if (digit < '0' + KChannelFirst || digit > '0' + KChannelLast || line.substr(KStart.size() + 1, 2) != ": ")
    return false;
  std::string_view rest = line.substr(KStart.size() + 3);
  const size_t nameEnd = rest.find(", ");
  if (nameEnd == std::string_view::npos) return false;
  const size_t unitEnd = rest.find(", ", nameEnd + 2);
  if (unitEnd == std::string_view::npos) return false;
  out.channel = digit - '0';
  out.name = std::string(rest.substr(0, nameEnd));
  out.unit = std::string(rest.substr(nameEnd + 2, unitEnd - nameEnd - 2));
  out.read = std::string(rest.substr(unitEnd + 2));
  return true;
}

}  // namespace tavlo

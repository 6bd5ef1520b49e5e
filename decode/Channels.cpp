#include "decode/Channels.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <re2/re2.h>

#include "platform/HttpResponseReader.h"
#include "platform/IniFile.h"

namespace tavlo {

namespace {

using TClock = std::chrono::steady_clock;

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

// A pattern searches the page a window at a time, each window reaching
// KMatchSpanMax beyond the part it answers for, so that no match that may
// count is cut. Linear is not always fast: a pattern whose search cannot be
// cached (a counted repeat such as "[^<]{0,200}" among digits) crawls at a
// few hundred KB/s, 5 to 30 s for a 4 MB page. The first window answers for
// a little more than its overlap, so a slow pattern is found out within a few
// ms; windows then grow as far as their pace allows, so a fast pattern takes
// a 4 MB page in a handful of them.
constexpr size_t KWindowFirst = 1024;
constexpr size_t KWindowMax = 1024 * 1024;
constexpr auto KWindowAim = std::chrono::milliseconds(4);

// How deep a JSON document may nest: far beyond any device's status, and the
// walk's own stack stays small.
constexpr size_t KJsonDepthMax = 256;
// Bytes of JSON walked between looks at the clock.
constexpr size_t KJsonClockEvery = 256 * 1024;

TChannelReading Failed(std::string reason) { return {false, {}, std::move(reason)}; }

const char* const KOverBudget = "over its time budget";
const char* const KAbandoned = "abandoned: the program is closing";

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
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the bytes are UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A pointer token as a JSON member name: the settings are 8-bit text, which a
// file saved as UTF-8 fills with UTF-8 bytes; anything else is taken as
// Latin-1, as the settings reader gives it.
std::string MemberName(const std::string& token) {
  if (IsUtf8(token)) return token;
  std::string out;
  for (char c : token) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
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
    tokens.push_back(MemberName(token));
    if (end == pointer.size()) break;
    at = end + 1;
  }
  return tokens;
}

// An array index as RFC 6901 writes it: "0", or digits without a leading zero.
std::optional<size_t> ArrayIndex(const std::string& token) {
  if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  size_t index = 0;
  for (char c : token) {
    if (!IsDigit(c)) return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index;
}

// Time and stop, asked between steps.
struct TWatch {
  const TReadBudget& budget;
  // Why the reading must end now, or null.
  const char* Ended() const {
    if (budget.stop && budget.stop()) return KAbandoned;
    if (budget.deadline != TClock::time_point::max() && TClock::now() > budget.deadline) return KOverBudget;
    return nullptr;
  }
};

// ---- A JSON walk --------------------------------------------------------------
//
// RFC 8259's grammar, read where the page lies: nothing is built but the
// texts asked for. Strings are read as bytes (escapes decoded, any other byte
// kept), numbers as their text; only the grammar can fail a walk.

class TJsonWalk {
public:
  TJsonWalk(std::string_view text, const TReadBudget& budget) : s_(text), watch_{budget} {}

  // Why the walk stopped (with the byte where), when it failed.
  const std::string& Problem() const { return problem_; }
  size_t Pos() const { return pos_; }
  char Peek() { return SkipBlanks() ? s_[pos_] : '\0'; }
  bool AtEnd() { return !SkipBlanks(); }

  // One whole value, nested ones included.
  bool SkipValue() {
    std::string stack;  // '{' or '[' for each open container
    for (;;) {
      if (!Value(stack)) return false;
      // After a value: close what ends here, or go on to the next member.
      for (;;) {
        if (stack.empty()) return true;
        if (!SkipBlanks()) return Fail("the document ends early");
        const char c = s_[pos_];
        if (c == ',') {
          ++pos_;
          if (stack.back() == '{' && !MemberKey(nullptr)) return false;
          break;
        }
        if (c != (stack.back() == '{' ? '}' : ']'))
          return Fail(stack.back() == '{' ? "expected \",\" or \"}\"" : "expected \",\" or \"]\"");
        ++pos_;
        stack.pop_back();
      }
    }
  }

  // Inside an object just opened (past its "{"): walks to the member named
  // `name` and stands at its value. False with no problem when there is none.
  bool FindMember(const std::string& name) {
    if (Peek() == '}') return false;
    std::string key;
    for (;;) {
      if (!MemberKey(&key)) return false;
      if (key == name) return true;
      if (!SkipValue()) return false;
      const char c = Peek();
      if (c != ',') {
        if (c != '}') Fail("expected \",\" or \"}\"");
        return false;
      }
      ++pos_;
    }
  }

  // Inside an array just opened: walks to element `index`.
  bool FindElement(size_t index) {
    if (Peek() == ']') return false;
    for (size_t i = 0;; ++i) {
      if (i == index) return true;
      if (!SkipValue()) return false;
      const char c = Peek();
      if (c != ',') {
        if (c != ']') Fail("expected \",\" or \"]\"");
        return false;
      }
      ++pos_;
    }
  }

  void Enter() { ++pos_; }  // past the "{" or "[" that Peek() showed

  // A string at the walk's place, its bytes into out.
  bool String(std::string* out) {
    ++pos_;  // the opening quote
    for (;;) {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' && static_cast<unsigned char>(s_[pos_]) >= 0x20)
        ++pos_;
      if (out) out->append(s_.substr(from, pos_ - from));
      if (pos_ >= s_.size()) return Fail("a string does not end");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return Fail("a control character in a string");
      if (++pos_ >= s_.size()) return Fail("a string does not end");
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            const size_t back = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (!Hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else pos_ = back;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone half of a pair
          if (out) AppendUtf8(*out, cp);
          continue;
        }
        default: return Fail("a bad escape in a string");
      }
      if (out) *out += plain;
    }
  }

  // A number at the walk's place, as its text.
  bool Number(std::string_view* out) {
    const size_t from = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Fail("a bad number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return Fail("a bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return Fail("a bad number");
    }
    if (out) *out = s_.substr(from, pos_ - from);
    return true;
  }

  // "true", "false" or "null" at the walk's place.
  bool Word(std::string_view* out) {
    for (std::string_view w : {"true", "false", "null"})
      if (s_.substr(pos_, w.size()) == w) {
        pos_ += w.size();
        if (out) *out = w;
        return true;
      }
    return Fail("an unexpected character");
  }

  bool Fail(std::string why) {
    if (problem_.empty()) problem_ = std::move(why);
    return false;
  }

private:
  bool SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    return pos_ < s_.size();
  }

  bool Digits() {
    const size_t from = pos_;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    return pos_ > from;
  }

  bool Hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return Fail("a bad escape in a string");
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      const int v = IsDigit(h) ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (v < 0) return Fail("a bad escape in a string");
      cp = cp << 4 | static_cast<uint32_t>(v);
    }
    return true;
  }

  // A member's name and its colon; the name's bytes into key when asked.
  bool MemberKey(std::string* key) {
    if (!SkipBlanks() || s_[pos_] != '"') return Fail("expected a member name");
    if (key) key->clear();
    if (!String(key)) return false;
    if (!SkipBlanks() || s_[pos_] != ':') return Fail("expected \":\"");
    ++pos_;
    return true;
  }

  // The start of a value: a scalar whole, or a container opened (its first
  // member's name read); `stack` holds the open containers.
  bool Value(std::string& stack) {
    for (;;) {
      if (pos_ >= nextLook_) {
        nextLook_ = pos_ + KJsonClockEvery;
        if (const char* why = watch_.Ended()) return Fail(why);
      }
      if (!SkipBlanks()) return Fail("the document ends early");
      const char c = s_[pos_];
      if (c == '"') return String(nullptr);
      if (c == '-' || IsDigit(c)) return Number(nullptr);
      if (c != '{' && c != '[') return Word(nullptr);
      if (stack.size() >= KJsonDepthMax) return Fail("nested deeper than " + std::to_string(KJsonDepthMax));
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      if (!SkipBlanks()) return Fail("the document ends early");
      if (s_[pos_] == close) {
        ++pos_;
        return true;
      }
      stack += c;
      if (c == '{' && !MemberKey(nullptr)) return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t nextLook_ = 0;
  TWatch watch_;
  std::string problem_;
};

// A failed walk's reason: time and stop as they are, the grammar as where
// the page stops being JSON.
std::string NotJson(const TJsonWalk& walk) {
  const std::string& why = walk.Problem();
  if (why == KOverBudget || why == KAbandoned) return why;
  return "not JSON: " + why + " at byte " + std::to_string(walk.Pos());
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
  size_t wholeFrom = i, wholeEnd = i, fractionFrom = 0, fractionEnd = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (IsDigit(c)) {
      (point ? fractionEnd : wholeEnd) = i + 1;
    } else if ((c == '.' || c == ',') && !point) {
      point = true;
      fractionFrom = fractionEnd = i + 1;
    } else {
      return Failed("not a number: " + Quoted(t));
    }
  }
  const std::string_view whole = t.substr(wholeFrom, wholeEnd - wholeFrom);
  const std::string_view fraction = point ? t.substr(fractionFrom, fractionEnd - fractionFrom) : std::string_view();
  if (whole.empty() && fraction.empty()) return Failed("not a number: " + Quoted(t));
  // The length known before the text is made: a page may hold a number of
  // megabytes.
  const uint64_t length = sign.size() + std::max<size_t>(whole.size(), 1) + (fraction.empty() ? 0 : 1 + fraction.size());
  if (std::string problem = RecordDatumLengthProblem(length); !problem.empty()) return Failed(std::move(problem));
  std::string value = sign + (whole.empty() ? std::string("0") : std::string(whole));
  if (!fraction.empty()) value += "." + std::string(fraction);
  if (std::string problem = RecordDatumProblem(value); !problem.empty()) return Failed(std::move(problem));
  return {true, std::move(value), {}};
}

TChannelReading JsonNumberReading(std::string_view number) {
  // -? int (. frac)? ([eE] [+-]? exp)?, as the walk has checked.
  size_t i = 0;
  const bool negative = !number.empty() && number[0] == '-';
  i += negative;
  const size_t intFrom = i;
  while (i < number.size() && IsDigit(number[i])) ++i;
  std::string digits(number.substr(intFrom, i - intFrom));
  int64_t pointAt = static_cast<int64_t>(digits.size());
  if (i < number.size() && number[i] == '.') {
    const size_t from = ++i;
    while (i < number.size() && IsDigit(number[i])) ++i;
    digits.append(number.substr(from, i - from));
  }
  if (digits.empty()) return Failed("not a number: " + Quoted(number));
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool down = i < number.size() && number[i] == '-';
    i += i < number.size() && (number[i] == '-' || number[i] == '+');
    int64_t exponent = 0;
    for (; i < number.size() && IsDigit(number[i]); ++i) {
      // Beyond a billion the number is too long to write out anyway.
      exponent = std::min<int64_t>(exponent * 10 + (number[i] - '0'), 1000000000);
    }
    pointAt += down ? -exponent : exponent;
  }
  if (i != number.size()) return Failed("not a number: " + Quoted(number));
  // Leading zeros that a shifted point leaves before it go ("0.5e1" is 5).
  size_t lead = 0;
  while (lead + 1 < digits.size() && pointAt > 1 && digits[lead] == '0') {
    ++lead;
    --pointAt;
  }
  digits.erase(0, lead);
  if (digits.find_first_not_of('0') == std::string::npos && pointAt >= static_cast<int64_t>(digits.size())) {
    digits = "0";  // "0e5" is 0
    pointAt = 1;
  }
  const int64_t n = static_cast<int64_t>(digits.size());
  const uint64_t length = negative + (pointAt <= 0   ? static_cast<uint64_t>(2 - pointAt + n)
                                      : pointAt >= n ? static_cast<uint64_t>(pointAt)
                                                     : static_cast<uint64_t>(n + 1));
  if (std::string problem = RecordDatumLengthProblem(length); !problem.empty()) return Failed(std::move(problem));
  std::string value = negative ? "-" : "";
  if (pointAt <= 0) value += "0." + std::string(static_cast<size_t>(-pointAt), '0') + digits;
  else if (pointAt >= n) value += digits + std::string(static_cast<size_t>(pointAt - n), '0');
  else value += digits.substr(0, static_cast<size_t>(pointAt)) + "." + digits.substr(static_cast<size_t>(pointAt));
  if (std::string problem = RecordDatumProblem(value); !problem.empty()) return Failed(std::move(problem));
  return {true, std::move(value), {}};
}

// ---- The page ---------------------------------------------------------------

struct TChannelPage::TJson {
  std::string problem;  // why the page is no JSON document; empty when it is
};

TChannelPage::TChannelPage(std::string_view page) : text_(page) {}
TChannelPage::~TChannelPage() = default;

std::string TChannelPage::JsonProblem(const TReadBudget& budget) const {
  if (json_) return json_->problem;
  auto json = std::make_unique<TJson>();
  if (text_.size() > KHttpBodyLimit) {
    json->problem = "not JSON: page over 4 MB";
  } else {
    TJsonWalk walk(text_, budget);
    const bool whole = walk.SkipValue();
    if (!whole) json->problem = NotJson(walk);
    else if (!walk.AtEnd()) json->problem = "not JSON: more after the document at byte " + std::to_string(walk.Pos());
    // A walk cut short by the clock says nothing of the page: the next
    // reader looks again.
    if (!whole && (json->problem == KOverBudget || json->problem == KAbandoned)) return json->problem;
  }
  json_ = std::move(json);
  return json_->problem;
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

namespace {

TChannelReading ReadPattern(const RE2& pattern, std::string_view page, const TReadBudget& budget) {
  const TWatch watch{budget};
  const re2::StringPiece text(page.data(), page.size());
  re2::StringPiece match[2];
  size_t from = 0, answers = KWindowFirst;
  for (bool first = true;; first = false) {
    // Every reading gets one window, however late it starts.
    if (!first)
      if (const char* why = watch.Ended()) return Failed(why);
    const size_t end = std::min(text.size(), from + answers + KMatchSpanMax);
    const auto began = TClock::now();
    // The page around the window still decides what "^", "$" and "\b" see.
    const bool found = pattern.Match(text, from, end, RE2::UNANCHORED, match, 1);
    const size_t start = found ? static_cast<size_t>(match[0].data() - text.data()) : 0;
    // A match that begins in the window's own part is the page's first; one
    // further on is looked for again by the next window, which sees all of it.
    if (found && (start < from + answers || end == text.size())) {
      if (match[0].size() > KMatchSpanMax)
        return Failed("match longer than " + std::to_string(KMatchSpanMax) + " bytes: narrow the pattern");
      // The same match again, now with its group.
      if (!pattern.Match(text, start, start + match[0].size(), RE2::ANCHOR_BOTH, match, 2)) return Failed("no match");
      // A group that took no part in the match (in "(x)?") has no text at all.
      if (match[1].data() == nullptr) return Failed("not a number: empty");
      return NormalisedNumber(std::string_view(match[1].data(), match[1].size()));
    }
    if (end == text.size()) return Failed("no match");
    from += answers;
    // The next window as large as the last one's pace allows.
    const double took = std::chrono::duration<double>(TClock::now() - began).count();
    const double aim = std::chrono::duration<double>(KWindowAim).count();
    const double bytes = static_cast<double>(end - (from - answers));
    const double fits = took > 0 ? bytes * aim / took : static_cast<double>(KWindowMax);
    answers = static_cast<size_t>(std::clamp(fits - static_cast<double>(KMatchSpanMax), static_cast<double>(KWindowFirst),
                                             static_cast<double>(KWindowMax)));
  }
}

TChannelReading ReadJson(const std::vector<std::string>& pointer, const TChannelPage& page, const TReadBudget& budget) {
  if (std::string problem = page.JsonProblem(budget); !problem.empty()) return Failed(problem);
  TJsonWalk walk(page.Text(), budget);
  for (const std::string& token : pointer) {
    const char c = walk.Peek();
    bool there = false;
    if (c == '{') {
      walk.Enter();
      there = walk.FindMember(token);
    } else if (c == '[') {
      walk.Enter();
      const auto index = ArrayIndex(token);
      there = index && walk.FindElement(*index);
    }
    if (!walk.Problem().empty()) return Failed(NotJson(walk));
    if (!there) return Failed("no such JSON member");
  }
  const char c = walk.Peek();
  if (c == '{') return Failed("not a number: an object");
  if (c == '[') return Failed("not a number: an array");
  if (c == '"') {
    std::string text;
    if (!walk.String(&text)) return Failed(NotJson(walk));
    return NormalisedNumber(text);
  }
  std::string_view text;
  if (c == '-' || IsDigit(c)) {
    if (!walk.Number(&text)) return Failed(NotJson(walk));
    return JsonNumberReading(text);
  }
  if (!walk.Word(&text)) return Failed(NotJson(walk));
  return Failed("not a number: " + std::string(text));
}

}  // namespace

TChannelReading TChannelReader::Read(const TChannelPage& page, const TReadBudget& budget) const {
  if (!compiled_) return Failed(problem_);
  if (kind_ == TKind::Regex) return ReadPattern(*compiled_->pattern, page.Text(), budget);
  // A walk costs a few ms per MB whatever the page holds: it heeds a stop,
  // not the clock, so that a large page is not failed for a busy machine.
  return ReadJson(compiled_->pointer, page, TReadBudget{TClock::time_point::max(), budget.stop});
}

// ---- The settings -----------------------------------------------------------

int KeyChannel(const std::string& key, std::string_view kind) {
  if (key.size() != kind.size() + 2 || !key.starts_with(kind) || key[kind.size()] != ' ') return -1;
  const char digit = key.back();
  if (digit < '0' + KChannelFirst || digit > '0' + KChannelLast) return -1;
  return digit - '0';
}

std::string ChannelKey(const char* kind, int channel) { return std::string(kind) + " " + std::to_string(channel); }

namespace {

std::string Key(const char* kind, int channel) { return ChannelKey(kind, channel); }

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
                           unit == unset ? std::string() : unit, TChannelReader(read), {}, {}, {}};
    // Checked where it is published, which says what it is published as instead.
    if (metric != unset) channel.metric = metric;
    channel.shownName = SettingsTextAsShown(channel.name);
    channel.shownUnit = SettingsTextAsShown(channel.unit);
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

std::vector<TChannelReading> ReadChannels(const TChannelsSettings& settings, std::string_view page,
                                          std::chrono::milliseconds budget, std::function<bool()> stop) {
  const TChannelPage shared(page);
  std::vector<TChannelReading> out;
  const size_t n = settings.channels.size();
  out.reserve(n);
  const auto start = TClock::now();
  for (size_t k = 0; k < n; ++k) {
    // After a stop, or once the whole budget is spent, the channels left are
    // not begun.
    if (stop && stop()) {
      out.push_back(Failed(KAbandoned));
      continue;
    }
    if (k > 0 && TClock::now() > start + budget) {
      out.push_back(Failed(KOverBudget));
      continue;
    }
    const TReadBudget share{start + budget * static_cast<int64_t>(k + 1) / static_cast<int64_t>(n), stop};
    out.push_back(settings.channels[k].reader.Read(shared, share));
  }
  return out;
}

std::string SettingsTextAsShown(const std::string& text) {
  if (!IsUtf8(text)) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const size_t n = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += n - 1;
  }
  return out;
}

// ---- The header block -------------------------------------------------------

std::string ChannelHeaderLine(const TChannelConfig& channel) {
  return BuildChannelHeaderLine({channel.channel, channel.name, channel.unit, channel.reader.Text()});
}

}  // namespace tavlo

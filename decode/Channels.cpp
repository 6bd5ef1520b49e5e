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

// One step of a JSON pointer: a member name (or array index), or the first
// element whose member `name` equals `value`.
struct TPointerStep {
  bool where = false;
  std::string name;
  std::string value;
  std::optional<TDecimal> number;  // the value as a number, when it is one
};

// An RFC 6901 pointer as its unescaped steps, or nothing when it is not one.
// A token may end in one or more "[member=value]"; "~2" and "~3" stand for
// "[" and "]" within names and values.
std::optional<std::vector<TPointerStep>> PointerSteps(std::string_view pointer, std::string& problem) {
  std::vector<TPointerStep> steps;
  if (pointer.empty()) return steps;  // the whole document
  if (pointer[0] != '/') {
    problem = "bad JSON pointer: it must be empty or begin with \"/\"";
    return std::nullopt;
  }
  const auto bad = [&problem](const char* why) {
    problem = std::string("bad JSON pointer: ") + why;
    return std::nullopt;
  };
  size_t at = 1;
  for (;;) {
    const size_t end = std::min(pointer.find('/', at), pointer.size());
    TPointerStep name;
    std::vector<TPointerStep> wheres;
    // Where the characters go: the name, or a selector's member or value.
    std::string* into = &name.name;
    bool inSelector = false, sawSelector = false, sawEquals = false;
    for (size_t i = at; i < end; ++i) {
      const char c = pointer[i];
      if (c == '~' && into) {
        static constexpr std::string_view KEscaped = "~/[]";
        const char e = i + 1 < end ? pointer[i + 1] : '\0';
        if (e < '0' || e > '3') return bad("\"~\" must be followed by 0, 1, 2 or 3");
        *into += KEscaped[static_cast<size_t>(e - '0')];
        ++i;
      } else if (c == '[') {
        if (inSelector) return bad("\"[\" within [member=value]: write ~2");
        inSelector = sawSelector = true;
        sawEquals = false;
        wheres.push_back(TPointerStep{true, {}, {}, {}});
        into = &wheres.back().name;
      } else if (c == ']') {
        if (!inSelector) return bad("\"]\" without its \"[\": write ~3 for a \"]\" in a name");
        if (!sawEquals) return bad("a step [member=value] needs its \"=\"");
        inSelector = false;
        into = nullptr;
      } else if (c == '=' && inSelector && !sawEquals) {
        sawEquals = true;
        into = &wheres.back().value;
      } else if (!into) {
        return bad("text after \"]\": write ~2 and ~3 for \"[\" and \"]\" in a name");
      } else {
        *into += c;
      }
    }
    if (inSelector) return bad("\"[\" without its \"]\"");
    if (!sawSelector || !name.name.empty()) {
      name.name = MemberName(name.name);
      steps.push_back(std::move(name));
    }
    for (TPointerStep& w : wheres) {
      w.name = MemberName(w.name);
      w.value = MemberName(w.value);
      w.number = DecimalOf(w.value);
      steps.push_back(std::move(w));
    }
    if (end == pointer.size()) break;
    at = end + 1;
  }
  return steps;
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

  // Inside an array (or object) just opened: walks to the first element (or
  // member value) that is an object whose member `where.name` equals
  // `where.value`: the same string, the same number, or the same word.
  bool FindWhere(const TPointerStep& where, bool object) {
    const char close = object ? '}' : ']';
    if (Peek() == close) return false;
    for (;;) {
      if (object && !MemberKey(nullptr)) return false;
      const char c = Peek();
      const size_t at = pos_;
      bool match = false;
      if (c == '{') {
        Enter();
        if (FindMember(where.name)) match = ValueIs(where);
        if (!problem_.empty()) return false;
        pos_ = at;
      }
      if (match) return true;
      if (!SkipValue()) return false;
      const char after = Peek();
      if (after != ',') {
        if (after != close) Fail(object ? "expected \",\" or \"}\"" : "expected \",\" or \"]\"");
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

  // Whether the value at the walk's place is the step's value.
  bool ValueIs(const TPointerStep& where) {
    const char c = Peek();
    if (c == '"') {
      std::string text;
      return String(&text) && text == where.value;
    }
    std::string_view text;
    if (c == '-' || IsDigit(c)) {
      if (!Number(&text) || !where.number) return false;
      const std::optional<TDecimal> number = DecimalOf(text);
      return number && SameNumber(*number, *where.number);
    }
    return c != '{' && c != '[' && Word(&text) && text == where.value;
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

namespace {

bool IsOne(const TDecimal& d) { return !d.negative && SameNumber(d, TDecimal{false, "1", 0}); }

// The device's text of a number for a message: short, on one line.
std::string Shortened(std::string_view text) {
  constexpr size_t KMax = 40;
  std::string out;
  for (size_t i = 0; i < text.size() && i < KMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  return text.size() > KMax ? out + "..." : out;
}

// The device's number through the rule and into a datum.
TChannelReading Logged(std::string_view written, TDecimal d, const TChannelRule* rule) {
  const bool scaled = rule && rule->scales;
  if (scaled) {
    d = Product(d, rule->multiply);
    if (!IsOne(rule->divide)) d = Quotient(d, rule->divide);
    d = Sum(d, rule->add);
  }
  const TDatumFit fit = FitDatum(d);
  if (!fit.ok) return Failed(fit.problem);
  TChannelReading r{true, fit.text, {}};
  if (fit.rounded) {
    r.rounded = true;
    r.roundedNote = Shortened(written) + (scaled ? rule->Expression() : "") +
                    (SignificantDigits(d) > KRecordDatumDigitsMax
                         ? " has more than " + std::to_string(KRecordDatumDigitsMax) + " significant digits"
                         : " has more digits than a datum holds (" + std::to_string(KRecordDatumDigitsMax) + ")") +
                    "; logged as " + fit.text;
  }
  return r;
}

TChannelReading TooLarge(size_t wholeDigits) {
  return Failed("too large: " + std::to_string(wholeDigits) + " digits before the point (at most " +
                std::to_string(KRecordDatumDigitsMax) + ")");
}

// A text as a number in the data log's form; `notNumber` tells a text that
// is no number at all from one that cannot be a datum.
TChannelReading NumberText(std::string_view text, const TChannelRule* rule, bool* notNumber = nullptr) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  const std::string_view t = text.substr(begin, end - begin);
  if (notNumber) *notNumber = true;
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
  if (notNumber) *notNumber = false;
  if (!(rule && rule->scales)) {
    // As written where a datum holds it: "021.47" stays so. The length is
    // known before the text is made: a page may hold a number of megabytes.
    const uint64_t length =
        sign.size() + std::max<size_t>(whole.size(), 1) + (fraction.empty() ? 0 : 1 + fraction.size());
    if (RecordDatumLengthProblem(length).empty() &&
        std::max<size_t>(whole.size(), 1) + fraction.size() <= KRecordDatumDigitsMax) {
      std::string value = sign + (whole.empty() ? std::string("0") : std::string(whole));
      if (!fraction.empty()) value += "." + std::string(fraction);
      return {true, std::move(value), {}};
    }
  }
  const std::optional<TDecimal> d = DecimalOfParts(!sign.empty(), whole, fraction);
  if (!d) return TooLarge(whole.size() - std::min(whole.size(), whole.find_first_not_of('0')));
  return Logged(t, *d, rule);
}

// A JSON number's text as a reading.
TChannelReading JsonNumber(std::string_view number, const TChannelRule* rule) {
  if (!(rule && rule->scales)) {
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
    if (RecordDatumLengthProblem(length).empty()) {
      std::string value = negative ? "-" : "";
      if (pointAt <= 0) value += "0." + std::string(static_cast<size_t>(-pointAt), '0') + digits;
      else if (pointAt >= n) value += digits + std::string(static_cast<size_t>(pointAt - n), '0');
      else value += digits.substr(0, static_cast<size_t>(pointAt)) + "." + digits.substr(static_cast<size_t>(pointAt));
      if (RecordDatumProblem(value).empty()) return {true, std::move(value), {}};
    }
  }
  const std::optional<TDecimal> d = DecimalOf(number);
  if (!d) {
    if (!number.empty() && number.find_first_not_of("-+.0123456789eE") == std::string_view::npos)
      return Failed("too large: more than 400 digits before the point (at most " +
                    std::to_string(KRecordDatumDigitsMax) + ")");
    return Failed("not a number: " + Quoted(number));
  }
  return Logged(number, *d, rule);
}

// Whether `text` ends in `unit` after a number: what comes before it, blanks
// between them dropped.
std::optional<std::string_view> BeforeUnit(std::string_view text, const std::string& unit) {
  if (unit.empty() || text.size() <= unit.size() || !text.ends_with(unit)) return std::nullopt;
  return text.substr(0, text.size() - unit.size());
}

// A captured text or a JSON string: a word of the Map, a number, or (in a
// JSON string) a number and the channel's unit.
TChannelReading TextReading(std::string_view text, const TChannelRule& rule, bool jsonString) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  const std::string_view t = text.substr(begin, end - begin);
  for (const auto& [word, number] : rule.words)
    if (t == word) return Logged(t, number, &rule);
  bool notNumber = false;
  TChannelReading r = NumberText(t, &rule, &notNumber);
  if (!notNumber) return r;
  if (jsonString) {
    // The unit as the settings file has it, or its Latin-1 in UTF-8.
    for (const std::string& unit : {rule.unit, MemberName(rule.unit)})
      if (const auto before = BeforeUnit(t, unit)) {
        bool alsoNot = false;
        TChannelReading withUnit = NumberText(*before, &rule, &alsoNot);
        if (!alsoNot) return withUnit;
      }
  }
  if (!rule.words.empty()) {
    std::string known;
    for (const auto& w : rule.words) known += (known.empty() ? "" : ", ") + w.first;
    return Failed("not a number: " + Quoted(t) + " is none of the Map's texts (" + known + ")");
  }
  return r;
}

}  // namespace

TChannelReading NormalisedNumber(std::string_view text) { return NumberText(text, nullptr); }

TChannelReading JsonNumberReading(std::string_view number) { return JsonNumber(number, nullptr); }

// ---- The rule ---------------------------------------------------------------

bool TChannelRule::Exact() const { return IsOne(divide) && IsPowerOfTen(multiply); }

std::string TChannelRule::Expression() const {
  std::string out;
  if (!IsOne(multiply) || !IsOne(divide)) {
    out += " * " + DecimalText(multiply);
    if (!IsOne(divide)) out += "/" + DecimalText(divide);
  }
  if (!add.Zero()) {
    TDecimal magnitude = add;
    magnitude.negative = false;
    out += (add.negative ? " - " : " + ") + DecimalText(magnitude);
  }
  return out;
}

std::string TChannelRule::Text() const {
  if (!scales) return std::string();
  return "logged as reading" + Expression() +
         (Exact() ? "" : " rounded to " + std::to_string(KRecordDatumDigitsMax) + " significant digits");
}

namespace {

// A number of a rule as the settings write it.
std::optional<TDecimal> RuleNumber(std::string_view text, std::string& problem) {
  const std::optional<TDecimal> d = DecimalOf(text);
  if (!d) {
    problem = "not a number: " + Quoted(text);
  } else if (SignificantDigits(*d) > 20) {
    problem = "more than 20 significant digits";
  } else if (!d->Zero() && (static_cast<int64_t>(d->digits.size()) + d->exponent > 31 ||
                            static_cast<int64_t>(d->digits.size()) + d->exponent < -29)) {
    problem = "out of range: at most 1e30 and at least 1e-30";
  } else {
    // A factor's own zeros say nothing of a reading's precision: 1000 and
    // 1e3 are the same factor, 2 * 1000 is 2000.
    TDecimal factor = *d;
    while (!factor.digits.empty() && factor.digits.back() == '0') {
      factor.digits.pop_back();
      ++factor.exponent;
    }
    if (factor.Zero()) factor.exponent = 0;
    return factor;
  }
  return std::nullopt;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ParseMultiply(const std::string& text, TChannelRule& rule) {
  const std::string_view t = Trimmed(text);
  const size_t slash = t.find('/');
  std::string problem;
  const auto top = RuleNumber(Trimmed(t.substr(0, slash)), problem);
  if (!top) return problem;
  std::optional<TDecimal> bottom = TDecimal{false, "1", 0};
  if (slash != std::string_view::npos && !(bottom = RuleNumber(Trimmed(t.substr(slash + 1)), problem)))
    return problem;
  if (top->Zero()) return "0 would log every reading as 0";
  if (bottom->Zero()) return "a fraction over 0";
  rule.multiply = *top;
  rule.divide = *bottom;
  rule.scales = true;
  return std::string();
}

std::string ParseAdd(const std::string& text, TChannelRule& rule) {
  std::string problem;
  const auto add = RuleNumber(Trimmed(text), problem);
  if (!add) return problem;
  rule.add = *add;
  rule.scales = true;
  return std::string();
}

std::string ParseMap(const std::string& text, TChannelRule& rule) {
  std::vector<std::pair<std::string, TDecimal>> words;
  size_t i = 0;
  const auto blanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  for (;;) {
    blanks();
    if (i >= text.size()) {
      if (words.empty()) return "no text:number pairs";
      break;  // a comma at the end
    }
    std::string word;
    if (text[i] == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string::npos) return "a quoted text does not end";
      word = text.substr(i + 1, close - i - 1);
      i = close + 1;
      blanks();
      if (i >= text.size() || text[i] != ':') return "\"" + word + "\" needs \":\" and its number after the quote";
    } else {
      const size_t colon = text.find(':', i);
      const size_t comma = text.find(',', i);
      if (colon == std::string::npos || comma < colon)
        return Quoted(Trimmed(std::string_view(text).substr(i, comma - std::min(comma, i)))) +
               " needs \":\" and its number (write text:number)";
      word = std::string(Trimmed(std::string_view(text).substr(i, colon - i)));
      i = colon;
    }
    ++i;  // the colon
    const size_t comma = std::min(text.find(',', i), text.size());
    const std::string_view numberText = Trimmed(std::string_view(text).substr(i, comma - i));
    if (word.empty()) return "an empty text (a text in quotes may be blank, not empty)";
    std::string problem;
    const auto number = RuleNumber(numberText, problem);
    if (!number) return "\"" + word + "\": " + problem;
    for (const auto& w : words)
      if (w.first == word) return "\"" + word + "\" is given twice";
    words.emplace_back(std::move(word), *number);
    i = comma;
    if (i >= text.size()) break;
    ++i;
  }
  rule.words = std::move(words);
  return std::string();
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
  std::vector<TPointerStep> pointer;
};

TChannelReader::TChannelReader(const std::string& readText, TChannelRule rule)
    : text_(readText), rule_(std::move(rule)) {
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
    if (auto steps = PointerSteps(text.substr(KJsonPrefix.size()), problem_)) compiled->pointer = std::move(*steps);
  } else {
    problem_ = "unknown kind " + Quoted(text.substr(0, text.find(':'))) + ": write regex:<pattern> or json:<pointer>";
  }
  if (problem_.empty()) compiled_ = std::move(compiled);
}

namespace {

TChannelReading ReadPattern(const RE2& pattern, const TChannelRule& rule, std::string_view page,
                            const TReadBudget& budget) {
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
      return TextReading(std::string_view(match[1].data(), match[1].size()), rule, false);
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

TChannelReading ReadJson(const std::vector<TPointerStep>& pointer, const TChannelRule& rule, const TChannelPage& page,
                         const TReadBudget& budget) {
  if (std::string problem = page.JsonProblem(budget); !problem.empty()) return Failed(problem);
  TJsonWalk walk(page.Text(), budget);
  for (const TPointerStep& step : pointer) {
    const char c = walk.Peek();
    bool there = false;
    if (step.where && (c == '[' || c == '{')) {
      walk.Enter();
      there = walk.FindWhere(step, c == '{');
    } else if (step.where) {
    } else if (c == '{') {
      walk.Enter();
      there = walk.FindMember(step.name);
    } else if (c == '[') {
      walk.Enter();
      const auto index = ArrayIndex(step.name);
      there = index && walk.FindElement(*index);
    }
    if (!walk.Problem().empty()) return Failed(NotJson(walk));
    if (!there) {
      if (!step.where) return Failed("no such JSON member");
      return Failed("no entry with " + Quoted(step.name + "=" + step.value) +
                    (c == '[' || c == '{' ? "" : ": not an array or object"));
    }
  }
  const char c = walk.Peek();
  if (c == '{') return Failed("not a number: an object");
  if (c == '[') return Failed("not a number: an array");
  if (c == '"') {
    std::string text;
    if (!walk.String(&text)) return Failed(NotJson(walk));
    return TextReading(text, rule, true);
  }
  std::string_view text;
  if (c == '-' || IsDigit(c)) {
    if (!walk.Number(&text)) return Failed(NotJson(walk));
    return JsonNumber(text, &rule);
  }
  if (!walk.Word(&text)) return Failed(NotJson(walk));
  for (const auto& [word, number] : rule.words)
    if (text == word) return Logged(text, number, &rule);
  // A switch's state as a number.
  if (text == "true" || text == "false") return Logged(text, TDecimal{false, text == "true" ? "1" : "", 0}, &rule);
  return Failed("not a number: " + std::string(text));
}

}  // namespace

TChannelReading TChannelReader::Read(const TChannelPage& page, const TReadBudget& budget) const {
  if (!compiled_) return Failed(problem_);
  if (kind_ == TKind::Regex) return ReadPattern(*compiled_->pattern, rule_, page.Text(), budget);
  // A walk costs a few ms per MB whatever the page holds: it heeds a stop,
  // not the clock, so that a large page is not failed for a busy machine.
  return ReadJson(compiled_->pointer, rule_, page, TReadBudget{TClock::time_point::max(), budget.stop});
}

// ---- The settings -----------------------------------------------------------

int KeyChannel(const std::string& key, std::string_view kind) {
  if (key.size() < kind.size() + 2 || key.size() > kind.size() + 3 || !key.starts_with(kind) ||
      key[kind.size()] != ' ')
    return -1;
  const std::string_view number = std::string_view(key).substr(kind.size() + 1);
  if (number.size() > 1 && number[0] == '0') return -1;  // "Read 07" is no key
  int channel = 0;
  for (char c : number) {
    if (!IsDigit(c)) return -1;
    channel = channel * 10 + (c - '0');
  }
  return channel >= KChannelFirst && channel <= KChannelLast ? channel : -1;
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

  static constexpr const char* KKinds[] = {"Read", "Name", "Unit", "Metric", "Multiply", "Add", "Map"};
  for (const std::string& key : ini.ReadSection(KChannelsSection))
    if (std::none_of(std::begin(KKinds), std::end(KKinds), [&](const char* k) { return KeyChannel(key, k) >= 0; }))
      out.problems.push_back(Problem(
          key, "not a key of this section (Read n, Name n, Unit n, Metric n, Multiply n, Add n, Map n with n 0 to " +
                   std::to_string(KChannelLast) + ")"));

  const std::string unset = "\x01";  // no key holds a control byte
  for (int n = KChannelFirst; n <= KChannelLast; ++n) {
    const std::string read = ini.ReadString(KChannelsSection, Key("Read", n), "");
    std::vector<std::pair<const char*, std::string>> values;
    for (const char* kind : KKinds)
      if (std::string_view(kind) != "Read") values.emplace_back(kind, ini.ReadString(KChannelsSection, Key(kind, n), unset));
    const auto value = [&values](std::string_view kind) -> const std::string& {
      for (const auto& [k, v] : values)
        if (kind == k) return v;
      return values.front().second;
    };
    if (read.empty()) {
      for (const auto& [kind, v] : values)
        if (v != unset) out.problems.push_back(Problem(Key(kind, n), "no " + Key("Read", n) + " to go with it"));
      continue;
    }
    const std::string& name = value("Name");
    const std::string& unit = value("Unit");
    const std::string& metric = value("Metric");
    bool good = true;
    TChannelRule rule;
    rule.unit = unit == unset ? std::string() : unit;
    for (const auto& [kind, parse] : {std::pair{"Multiply", &ParseMultiply}, std::pair{"Add", &ParseAdd},
                                      std::pair{"Map", &ParseMap}})
      if (const std::string& v = value(kind); v != unset)
        if (std::string problem = parse(v, rule); !problem.empty()) {
          out.problems.push_back(Problem(Key(kind, n), problem));
          good = false;
        }
    TChannelConfig channel{n, name == unset || name.empty() ? "Channel " + std::to_string(n) : name,
                           unit == unset ? std::string() : unit, TChannelReader(read, std::move(rule)), {}, {}, {}};
    // Checked where it is published, which says what it is published as instead.
    if (metric != unset) channel.metric = metric;
    channel.shownName = SettingsTextAsShown(channel.name);
    channel.shownUnit = SettingsTextAsShown(channel.unit);
    // The header line separates name, unit and Read text with commas.
    for (const auto& [kind, v] : {std::pair{"Name", &channel.name}, std::pair{"Unit", &channel.unit}})
      if (v->find(',') != std::string::npos) {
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
  return BuildChannelHeaderLine(
      {channel.channel, channel.name, channel.unit, channel.reader.Text(), channel.reader.Rule().Text()});
}

}  // namespace tavlo

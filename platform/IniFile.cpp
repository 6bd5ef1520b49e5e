#include "platform/IniFile.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace tavlo {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only ASCII blanks: other bytes may be part of an 8-bit name and must stay.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Names the parser would read back differently are refused up front; writing
// them would silently create a second key or a stray line instead.
void CheckWritable(const std::string& section, const std::string& key, const std::string& value) {
  const bool sectionOk =
      Trim(section) == section && !HasLineBreak(section) && section.find(']') == std::string::npos;
  const bool keyOk = !key.empty() && Trim(key) == key && !HasLineBreak(key) &&
                     key.find('=') == std::string::npos && key.front() != ';' &&
                     key.front() != '#' && key.front() != '[';
  if (!sectionOk) throw std::invalid_argument("Unusable INI section name \"" + section + "\"");
  if (!keyOk) throw std::invalid_argument("Unusable INI key name \"" + key + "\"");
  if (HasLineBreak(value))
    throw std::invalid_argument("INI value for \"" + key + "\" contains a line break");
}

// The value starts right after the first '='; a header or comment never
// reaches here because only key lines carry a key. Blanks around it are not
// part of it: people write "Key = value" by hand.
std::string_view ValueOf(const std::string& text) {
  return Trim(std::string_view(text).substr(text.find('=') + 1));
}

constexpr std::string_view kUtf8Bom = "\xef\xbb\xbf";
constexpr std::string_view kUtf16LEBom = "\xff\xfe";
constexpr std::string_view kUtf16BEBom = "\xfe\xff";

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point of the well-formed UTF-8 sequence at s[i], and its length;
// 0 when no well-formed sequence starts there.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& c) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  size_t n;
  uint32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    c = c << 6 | (b(k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

// A surrogate without its partner becomes U+FFFD; an odd last byte is
// dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  const auto unit = [&](size_t i) -> uint32_t {
    const auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
    return static_cast<uint32_t>(hi << 8 | lo);
  };
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Utf8ToUtf16(std::string_view text, bool bigEndian) {
  std::string out;
  const auto put = [&](uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  };
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    size_t n = DecodeUtf8(text, i, c);
    if (n == 0) c = 0xFFFD, n = 1;
    i += n;
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

// The program's texts are 8-bit (Latin-1). A character beyond it reads as
// '?', and a byte that is not UTF-8 stands for itself.
std::string Utf8ToLatin1(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    const size_t n = DecodeUtf8(text, i, c);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    out += c <= 0xFF ? static_cast<char>(c) : '?';
    i += n;
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  for (char ch : text) AppendUtf8(out, static_cast<unsigned char>(ch));
  return out;
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  if (!FileExists(path_)) return;
  std::string bytes = ReadFileBytes(path_);
  const auto startsWith = [&](std::string_view mark) { return std::string_view(bytes).substr(0, mark.size()) == mark; };
  if (startsWith(kUtf8Bom)) {
    encoding_ = TEncoding::Utf8Bom;
    bytes.erase(0, kUtf8Bom.size());
  } else if (startsWith(kUtf16LEBom) || startsWith(kUtf16BEBom)) {
    encoding_ = startsWith(kUtf16LEBom) ? TEncoding::Utf16LE : TEncoding::Utf16BE;
    bytes = Utf16ToUtf8(std::string_view(bytes).substr(2), encoding_ == TEncoding::Utf16BE);
  }

  std::string section;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // CR LF, a lone LF and a lone CR each end a line: a file saved with any
    // of them must not read as one long line.
    size_t end = bytes.find_first_of("\r\n", pos);
    size_t next = end == std::string::npos ? bytes.size() : end + 1;
    if (end == std::string::npos) end = bytes.size();
    if (end < bytes.size() && bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n') ++next;
    Line line;
    line.text = bytes.substr(pos, end - pos);
    pos = next;

    const std::string_view t = Trim(line.text);
    if (!t.empty() && t.front() == '[' && t.find(']') != std::string_view::npos) {
      section = FromFileText(Trim(t.substr(1, t.find(']') - 1)));
      line.isHeader = true;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      const size_t eq = t.find('=');
      if (eq != std::string_view::npos) line.key = FromFileText(Trim(t.substr(0, eq)));
    }
    line.section = section;
    lines_.push_back(std::move(line));
  }
}

std::string TIniFile::FromFileText(std::string_view text) const {
  return encoding_ == TEncoding::Plain ? std::string(text) : Utf8ToLatin1(text);
}

std::string TIniFile::ToFileText(std::string_view text) const {
  return encoding_ == TEncoding::Plain ? std::string(text) : Latin1ToUtf8(text);
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> out;
  for (const Line& line : lines_) {
    if (!line.isHeader && line.key.empty()) continue;
    if (std::find(out.begin(), out.end(), line.section) == out.end()) out.push_back(line.section);
  }
  return out;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> out;
  for (const Line& line : lines_) {
    if (line.isHeader || line.key.empty() || line.section != section) continue;
    if (std::find(out.begin(), out.end(), line.key) == out.end()) out.push_back(line.key);
  }
  return out;
}

std::vector<TIniFile::TEntry> TIniFile::Entries() const {
  std::vector<TEntry> out;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].isHeader || !lines_[i].key.empty())
      out.push_back({static_cast<int>(i + 1), lines_[i].section, lines_[i].key});
  return out;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  if (key.empty()) return def;
  for (const Line& line : lines_)
    if (!line.isHeader && line.key == key && line.section == section)
      return FromFileText(ValueOf(line.text));
  return def;
}

// Blanks around the number are tolerated because people edit this file by
// hand and write "Port = 80"; inside the number nothing else is.
int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t def) const {
  const std::string stored = ReadString(section, key, std::string());
  std::string_view s = Trim(stored);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  // Accumulated as a magnitude so that -2147483648 fits; the limit check runs
  // per digit so a long run of digits cannot overflow the accumulator.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return def;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  CheckWritable(section, key, value);

  for (Line& line : lines_) {
    if (line.isHeader || line.key != key || line.section != section) continue;
    // Compared as the program reads it: a character the program cannot hold
    // is not replaced by what the program made of it.
    if (FromFileText(ValueOf(line.text)) == value) return;
    // The key part is kept as the user spelled it, blanks included.
    line.text.resize(line.text.find('=') + 1);
    line.text += ToFileText(value);
    dirty_ = true;
    return;
  }

  Line added;
  added.text = ToFileText(key + "=" + value);
  added.section = section;
  added.key = key;
  dirty_ = true;

  // The lines before the first header act as the block of the unnamed
  // section, so a header index of -1 stands for it.
  long header = section.empty() ? -1 : -2;
  if (header == -2) {
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].isHeader && lines_[i].section == section) {
        header = static_cast<long>(i);
        break;
      }
  }

  if (header == -2) {
    // A blank line keeps sections apart, but one already there is enough.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) {
      Line blank;
      blank.section = lines_.back().section;
      lines_.push_back(std::move(blank));
    }
    Line head;
    head.text = "[" + ToFileText(section) + "]";
    head.section = section;
    head.isHeader = true;
    lines_.push_back(std::move(head));
    lines_.push_back(std::move(added));
    return;
  }

  // After the block's last key, so blank lines and comments that lead into
  // the next section stay in front of it. A block without keys gets it right
  // under its header.
  size_t insertAt = static_cast<size_t>(header + 1);
  for (size_t i = insertAt; i < lines_.size() && !lines_[i].isHeader; ++i)
    if (!lines_[i].key.empty()) insertAt = i + 1;
  lines_.insert(lines_.begin() + static_cast<long>(insertAt), std::move(added));
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::UpdateFile() {
  if (!dirty_) return;
  std::string text;
  for (const Line& line : lines_) {
    text += line.text;
    text += "\r\n";
  }
  // An 8-bit file whose first bytes look like a byte order mark (a key
  // spelled so) would be read back as another encoding; written as UTF-8
  // with its mark, it reads back the same.
  if (encoding_ == TEncoding::Plain && (text.rfind(kUtf8Bom, 0) == 0 || text.rfind(kUtf16LEBom, 0) == 0 ||
                                        text.rfind(kUtf16BEBom, 0) == 0)) {
    encoding_ = TEncoding::Utf8Bom;
    text = Latin1ToUtf8(text);
    for (Line& line : lines_) line.text = Latin1ToUtf8(line.text);
  }
  std::string bytes;
  switch (encoding_) {
    case TEncoding::Plain: bytes = std::move(text); break;
    case TEncoding::Utf8Bom: bytes = std::string(kUtf8Bom) + text; break;
    case TEncoding::Utf16LE: bytes = std::string(kUtf16LEBom) + Utf8ToUtf16(text, false); break;
    case TEncoding::Utf16BE: bytes = std::string(kUtf16BEBom) + Utf8ToUtf16(text, true); break;
  }
  // A settings file that is a link (kept with other dotfiles) stays one.
  WriteFileAtomically(FileBehindOwnLinks(path_), bytes);
  // Only after success: a failed write leaves the changes pending for a retry.
  dirty_ = false;
}

}  // namespace tavlo

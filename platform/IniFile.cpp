#include "platform/IniFile.h"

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

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  if (!FileExists(path_)) return;
  const std::string bytes = ReadFileBytes(path_);

  std::string section;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    const size_t next = end == std::string::npos ? bytes.size() : end + 1;
    if (end == std::string::npos) end = bytes.size();
    // Only the one CR of a CR LF ending is dropped (a CR as the very last
    // byte is taken for a cut-off CR LF); any other CR stays in the line so
    // that it is written back unchanged.
    if (end > pos && bytes[end - 1] == '\r') --end;
    Line line;
    line.text = bytes.substr(pos, end - pos);
    pos = next;

    const std::string_view t = Trim(line.text);
    if (!t.empty() && t.front() == '[' && t.find(']') != std::string_view::npos) {
      section = std::string(Trim(t.substr(1, t.find(']') - 1)));
      line.isHeader = true;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      const size_t eq = t.find('=');
      if (eq != std::string_view::npos) line.key = std::string(Trim(t.substr(0, eq)));
    }
    line.section = section;
    lines_.push_back(std::move(line));
  }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  if (key.empty()) return def;
  for (const Line& line : lines_)
    if (!line.isHeader && line.key == key && line.section == section)
      return std::string(ValueOf(line.text));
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
    if (ValueOf(line.text) == value) return;
    // The key part is kept as the user spelled it, blanks included.
    line.text.resize(line.text.find('=') + 1);
    line.text += value;
    dirty_ = true;
    return;
  }

  Line added;
  added.text = key + "=" + value;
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
    head.text = "[" + section + "]";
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
  std::string bytes;
  for (const Line& line : lines_) {
    bytes += line.text;
    bytes += "\r\n";
  }
  WriteFileAtomically(path_, bytes);
  // Only after success: a failed write leaves the changes pending for a retry.
  dirty_ = false;
}

}  // namespace tavlo

#pragma once
// Our own INI reader and writer for the settings file.
//
// It keeps the file's own order: sections and keys it is not asked to change
// come out exactly as they went in, so hand-written sections survive a run.
// A new key goes at the end of its section, a new section at the end of the
// file with a blank line before it. Lines are written with CR LF; LF alone is
// accepted when reading. Texts are 8-bit, byte for byte; blanks around a
// name or a value are not part of it.
#include <cstdint>
#include <string>
#include <vector>

namespace tavlo {

class TIniFile {
public:
  // A missing file is not an error: the object starts empty.
  explicit TIniFile(std::string path);

  const std::string& FileName() const { return path_; }

  // The stored text, or the default when the section or key is missing.
  // A key present with an empty value gives the empty text.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  // Optional sign and decimal digits that fit 32 bits; anything else gives
  // the default.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);

  // Writes every change to disk through a new file beside the old one that is
  // renamed over it, so a crash never leaves a half-written file. Throws
  // EInOutError (file and reason) when that fails. Does nothing when nothing
  // was written.
  void UpdateFile();

private:
  struct Line {
    std::string text;     // the raw line as read or written, without its end
    std::string section;  // section this line belongs to ("" before the first header)
    std::string key;      // key of a key=value line, else empty
    bool isHeader = false;
  };
  std::string path_;
  std::vector<Line> lines_;
  bool dirty_ = false;
};

}  // namespace tavlo

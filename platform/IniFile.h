#pragma once
// Our own INI reader and writer for the settings file.
//
// It keeps the file's own order: sections and keys it is not asked to change
// come out exactly as they went in, so hand-written sections survive a run.
// A new key goes at the end of its section, a new section at the end of the
// file with a blank line before it. Lines are written with CR LF; a lone LF
// or a lone CR also ends a line when reading. Texts are 8-bit, byte for byte;
// blanks around a name or a value are not part of it.
//
// Editors on other systems save the file in other ways, and none of them may
// cost the user a value. A file that begins with a byte order mark (UTF-8 or
// UTF-16) is read as the Unicode text it says it is: names and values come
// out as 8-bit Latin-1 text like any other ('?' for a character beyond it),
// and the file is written back in its own encoding, mark included. Lines the
// program does not change keep every character.
#include <cstdint>
#include <string>
#include <string_view>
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

  // Section names in the order they first appear, each once; "" stands for
  // keys above the first header.
  std::vector<std::string> ReadSections() const;
  // The section's key names in the order they first appear, each once.
  std::vector<std::string> ReadSection(const std::string& section) const;

  // Every header and key line as read, in file order, with its line number
  // (from 1), for whoever checks a file by hand's work.
  struct TEntry {
    int line = 0;
    std::string section;  // the header's own name for a header line
    std::string key;      // empty for a header line
  };
  std::vector<TEntry> Entries() const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);

  // Writes every change to disk through a new file beside the old one that is
  // renamed over it, so a crash never leaves a half-written file. A file
  // that is a link of this user's own is written where it leads, keeping its
  // mode, and stays a link (FileBehindOwnLinks). Throws
  // EInOutError (file and reason) when that fails. Does nothing when nothing
  // was written.
  void UpdateFile();

private:
  struct Line {
    std::string text;     // the line as the file holds it, without its end
    std::string section;  // section this line belongs to ("" before the first header), as the program reads it
    std::string key;      // key of a key=value line, else empty; as the program reads it
    bool isHeader = false;
  };
  // How the file came: 8-bit text, or one of the encodings that begin with
  // a byte order mark.
  enum class TEncoding { Plain, Utf8Bom, Utf16LE, Utf16BE };
  // Names and values as the file holds them (UTF-8 in a file that came with
  // a byte order mark) and as the program holds them (8-bit).
  std::string FromFileText(std::string_view text) const;
  std::string ToFileText(std::string_view text) const;
  std::string path_;
  TEncoding encoding_ = TEncoding::Plain;
  std::vector<Line> lines_;
  bool dirty_ = false;
};

}  // namespace tavlo

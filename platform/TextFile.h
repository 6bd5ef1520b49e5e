#pragma once
// A text file opened for appending, written a line at a time.
//
// Each line goes straight to the operating system, so a line the caller has
// been told is written cannot be lost in a buffer. A write that fails part-way
// cuts the file back to where the line began: the file never ends in half a
// line. Close syncs the file to disk. Every failure throws EInOutError naming
// the file and the reason.
#include <string>

namespace tavlo {

class TTextFile {
public:
  TTextFile() = default;
  ~TTextFile();
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;

  // Opens an existing file for appending; its content stays.
  void OpenForAppend(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // Writes the text followed by CR LF.
  void WriteLine(const std::string& text);
  // Syncs and closes. Closing a file that is not open does nothing.
  void Close();

private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tavlo

#pragma once
// A text file opened for appending, written a line at a time.
//
// Each line goes straight to the operating system, so a line the caller has
// been told is written cannot be lost in a buffer. A write that fails part-way
// cuts the file back to where the line began: the file never ends in half a
// line. Close syncs the file to disk. Every failure throws EInOutError naming
// the file and the reason.
#include <string>
#include <vector>

namespace tavlo {

class TTextFile {
public:
  TTextFile() = default;
  ~TTextFile();
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;

  // Makes a new file holding these lines, each followed by CR LF, and syncs
  // it. Never replaces anything: whatever already has that name (a file, a
  // folder, a link, even one that leads nowhere) makes it fail. A failure
  // part-way removes the new file again, so it is there whole or not at all.
  static void CreateNew(const std::string& path, const std::vector<std::string>& lines);

  // Opens an existing file for appending; its content stays. Only a plain
  // file is written (a link to one is followed): a pipe, a socket, a device
  // or a folder at the name is refused at once, without waiting on it.
  void OpenForAppend(const std::string& path);
  // The same for a file that only this program writes (OpenOwnFile): a
  // link, a second name of another file or anything but a plain file at the
  // name is refused, never written through.
  void OpenOwnForAppend(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // Its size now; -1 when that cannot be told.
  long long Size() const;
  // Writes the text followed by CR LF.
  void WriteLine(const std::string& text);
  // Syncs and closes. Closing a file that is not open does nothing.
  void Close();

private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tavlo

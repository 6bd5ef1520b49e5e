#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <QTemporaryDir>
#include <fstream>
#include <string>

namespace tavlo::test {

class TempDir {
public:
  TempDir() { dir_.setAutoRemove(true); }
  // The folder's path with a trailing '/'.
  std::string path() const { return dir_.path().toStdString() + "/"; }
  std::string file(const std::string& name) const { return path() + name; }

private:
  QTemporaryDir dir_;
};

// Adds the bytes to the end of the file as they are, creating it if needed,
// the way a program appending to a log grows it.
inline void AppendToFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << bytes;
}

}  // namespace tavlo::test

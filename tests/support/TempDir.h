#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <QTemporaryDir>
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

}  // namespace tavlo::test

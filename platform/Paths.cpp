#include "platform/Paths.h"

#include <QCoreApplication>
#include <cerrno>
#include <unistd.h>

#include "platform/Errors.h"

namespace tavlo {
namespace {
std::string& ExeDirOverride() {
  static std::string dir;
  return dir;
}
}  // namespace

std::string ExeDir() {
  if (!ExeDirOverride().empty()) return ExeDirOverride();
  return QCoreApplication::applicationDirPath().toStdString() + "/";
}

void SetExeDirForTests(const std::string& dir) {
  ExeDirOverride() = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

void SetWorkDir(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) throw FileError("Cannot change to folder", dir, errno);
}

std::string WorkDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) + "/" : std::string();
}

}  // namespace tavlo

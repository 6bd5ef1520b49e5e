/*
 * Works out the folders and file paths the program uses, and creates or enters them. Two
 * process-wide strings, empty until set, override the executable's folder and the settings path;
 * the settings override wins over both. The Default functions only return a choice and store
 * nothing, so it takes effect through SetSettingsPath or SetWorkDir. SetWorkDir changes what
 * relative paths mean for the whole process.
 */
#include "platform/Paths.h"
#include "platform/TestSeams.h"

#include <QCoreApplication>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.h"

namespace tavlo {
namespace {
std::string& ExeDirOverride() {
  static std::string dir;
  return dir;
}
std::string& SettingsOverride() {
  static std::string path;
  return path;
}
std::string WithSlash(const std::string& dir) { return dir.empty() || dir.back() == '/' ? dir : dir + "/"; }
// Stops at one character, so "/" stays the root instead of becoming empty.
std::string WithoutSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}
}  // namespace

std::string ExeDir() {
  if (!ExeDirOverride().empty()) return ExeDirOverride();
  return QCoreApplication::applicationDirPath().toStdString() + "/";
}

void SetExeDirForTests(const std::string& dir) { ExeDirOverride() = WithSlash(dir); }

std::string SettingsPath() {
  return SettingsOverride().empty() ? ExeDir() + KSettingsFileName : SettingsOverride();
}

void SetSettingsPath(const std::string& path) { SettingsOverride() = path; }

bool InSystemFolder(const std::string& dir) {
  // With the slash added, "/usr" itself matches "/usr/" while "/usrlocal" does not.
  const std::string d = WithSlash(dir);
  for (const char* prefix : {"/usr/", "/opt/", "/bin/", "/sbin/", "/snap/"})
    if (d.starts_with(prefix)) return true;
  return false;
}

std::string DefaultSettingsPath(const std::string& exeDir, const std::string& configHome) {
  // An installed program's folder is no place for one user's settings, even
  // when that user (root) may write there: every other user would read them.
  if (!InSystemFolder(exeDir) && ::access(WithoutSlash(exeDir).c_str(), W_OK) == 0)
    return WithSlash(exeDir) + KSettingsFileName;
  return WithSlash(configHome) + "tavlo/" + KSettingsFileName;
}

std::string DefaultWorkDir(const std::string& currentDir, const std::string& homeDir, const std::string& dataHome) {
  const std::string current = WithoutSlash(currentDir);
  if (current == "/" || current == WithoutSlash(homeDir)) return WithSlash(dataHome) + "tavlo";
  return current;
}

std::string AbsolutePath(const std::string& path, const std::string& base) {
  // An empty path stays empty rather than turning into the base folder.
  if (path.empty() || path[0] == '/') return path;
  return WithSlash(base) + path;
}

void MakeFolders(const std::string& dir) {
  std::string done;
  size_t from = 0;
  while (from <= dir.size()) {
    // For "/a/b" the passes give "", "/a" and "/a/b"; the empty one is skipped, and each parent is
    // made before its child.
    size_t to = dir.find('/', from);
    if (to == std::string::npos) to = dir.size();
    done = dir.substr(0, to);
    from = to + 1;
    if (done.empty()) continue;
    // EEXIST is also what mkdir reports for a plain file of that name, so the stat after the loop
    // checks that the result is a folder.
    if (::mkdir(done.c_str(), 0755) != 0 && errno != EEXIST) throw FileError("Cannot create folder", done, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw FileError("Cannot create folder", dir, ENOTDIR);
}

void SetWorkDir(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) throw FileError("Cannot change to folder", dir, errno);
}

std::string WorkDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) + "/" : std::string();
}

}  // namespace tavlo

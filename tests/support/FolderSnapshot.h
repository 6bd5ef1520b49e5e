#pragma once
// What a folder holds, name by name: each file's bytes (a link's target) and
// mode, to see that nothing there changed, or what a run made of it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/FileSystem.h"

namespace tavlo::test {

struct TFolderEntry {
  std::string bytes;  // a file's bytes, a link's target
  mode_t mode;
  bool operator==(const TFolderEntry&) const = default;
};

// `dir` ends with a slash; names are those in it, without the folder.
inline std::map<std::string, TFolderEntry> FolderSnapshot(const std::string& dir) {
  std::map<std::string, TFolderEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    TFolderEntry entry{"", st.st_mode};
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      entry.bytes.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      entry.bytes = ReadFileBytes(path);
    }
    out[name] = entry;
  }
  ::closedir(d);
  return out;
}

}  // namespace tavlo::test

/*
 * Turns command-line arguments into a list of log paths, each under a device name no other entry
 * has. HistoryLogPaths does this in three passes whose order matters: it expands files and
 * folders, drops paths that resolve to one already listed, and only then numbers equal names, so a
 * dropped duplicate uses up no number. Device folders come from a directory scan, while a lone
 * file's device is worked out from its surroundings. No log's contents are read here.
 */
#include "history/HistorySources.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <set>

namespace tavlo {

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder + (folder.back() == '/' ? "" : "/") + name;
}

// A path that cannot be resolved, such as a log not written yet, comes back as spelled, so missing
// files are told apart by spelling alone.
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool IsHistoryDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string HistoryDeviceOfFile(const std::string& path) {
  const std::string base = BaseName(path);
  if (base == KDataLogName) {
    // Its folder's name, resolved: "./DtLgTavlo.txt" lies in a folder too.
    const std::string folder = Canonical(FolderOf(path));
    const std::string name = BaseName(folder);
    const std::string parentLog = Join(FolderOf(folder), KDataLogName);
    // The parent's log may so far exist only as its .pending journal, and that counts too:
    // /data/freezer/DtLgTavlo.txt belongs to freezer if /data/DtLgTavlo.txt or its journal is a
    // regular file.
    if (folder != "/" && IsHistoryDeviceName(name) && (IsFile(parentLog) || IsFile(parentLog + ".pending")))
      return name;
    return KMainDevice;
  }
  // Only the last extension goes: a.b.txt gives a.b. A leading dot starts no extension, so .txt
  // stays whole.
  const size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::vector<THistoryLogPath> HistoryDeviceFolders(const std::string& folder) {
  std::vector<THistoryLogPath> found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // This also drops "." and "..", as a device name holds no dot.
    if (!IsHistoryDeviceName(name)) continue;
    const std::string log = Join(Join(folder, name), KDataLogName);
    if (IsFolder(Join(folder, name)) && IsFile(log)) found.push_back({name, log, true});
  }
  ::closedir(dir);
  // readdir promises no order. The comparison is by byte, so Zone comes before attic.
  std::sort(found.begin(), found.end(),
            [](const THistoryLogPath& a, const THistoryLogPath& b) { return a.device < b.device; });
  return found;
}

std::vector<THistoryLogPath> HistoryLogPaths(const std::vector<std::string>& args) {
  std::vector<THistoryLogPath> logs;
  for (const std::string& arg : args) {
    if (!IsFolder(arg)) {
      logs.push_back({HistoryDeviceOfFile(arg), arg, false});
      continue;
    }
    const std::vector<THistoryLogPath> devices = HistoryDeviceFolders(arg);
    // The folder's own log; beside device logs one that is not there yet
    // is left out of an export rather than failing it.
    logs.push_back({KMainDevice, Join(arg, KDataLogName), !devices.empty()});
    logs.insert(logs.end(), devices.begin(), devices.end());
  }
  // One file under two names is one log.
  std::set<std::string> seen;
  std::vector<THistoryLogPath> out;
  for (THistoryLogPath& l : logs)
    if (seen.insert(Canonical(l.path)).second) out.push_back(std::move(l));
  // One name for two logs: the later ones are numbered.
  std::set<std::string> names;
  for (THistoryLogPath& l : out) {
    std::string name = l.device;
    // insert fails on a taken name, so n climbs until one is free: freezer, freezer, freezer-2
    // become freezer, freezer-2, freezer-2-2.
    for (int n = 2; !names.insert(name).second; ++n) name = l.device + "-" + std::to_string(n);
    l.device = name;
  }
  return out;
}

}  // namespace tavlo

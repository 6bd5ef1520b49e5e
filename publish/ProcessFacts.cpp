#include "publish/ProcessFacts.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavlo {

namespace {

std::string FileText(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name, which may hold
// blanks and parentheses itself: the first is field 3 (the state).
std::vector<std::string> StatFields() {
  const std::string stat = FileText("/proc/self/stat");
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// The time the system started, in seconds since 1970 ("btime" of /proc/stat).
long long BootTime() {
  std::istringstream in(FileText("/proc/stat"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

int64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  // The listing's own descriptor is not one of the process's.
  const int own = ::dirfd(dir);
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) != own) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::optional<TProcessFacts> ReadProcessFacts() {
  const std::vector<std::string> f = StatFields();
  // utime, stime and starttime are fields 14, 15 and 22, in clock ticks.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long long boot = BootTime();
  const int64_t fds = OpenDescriptors();
  if (f.size() < 20 || ticks <= 0 || boot < 0 || fds < 0) return std::nullopt;
  TProcessFacts p;
  p.cpuSeconds = static_cast<double>(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) / ticks;
  p.startTimeSeconds = static_cast<double>(boot) + static_cast<double>(std::atoll(f[19].c_str())) / ticks;
  // statm: size, then resident, in pages.
  std::istringstream statm(FileText("/proc/self/statm"));
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  p.residentBytes = resident * ::sysconf(_SC_PAGESIZE);
  p.openFds = fds;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    p.maxFds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur);
  return p;
}

}  // namespace tavlo

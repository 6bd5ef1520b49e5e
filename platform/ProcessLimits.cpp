/*
 * Raises and reports this process's open-descriptor limit, and counts the descriptors in use.
 */
#include "platform/ProcessLimits.h"

#include <dirent.h>
#include <sys/resource.h>

namespace tavlo {

long RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // If the raise is refused, r still holds the old soft limit, which is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(r.rlim_cur);
}

int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  // With 0, 1 and 2 open, opendir adds 3: n reaches 4, the result is 3.
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

}  // namespace tavlo

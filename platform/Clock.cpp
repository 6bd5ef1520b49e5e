#include "platform/Clock.h"
#include "platform/TestSeams.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tavlo {
namespace {
std::function<TDateTime()>& ClockOverride() {
  static std::function<TDateTime()> clock;
  return clock;
}

// With TZ unset the C library looks at /etc/localtime again at every reading
// of the local time (a stat each time, and a cycle reads it more than once).
// Named in TZ, the file is read once; it is read again only when it changes,
// which the kernel tells (inotify on /etc for the name, on the file for its
// bytes) through the event loop, so that a cycle makes no call for it at all.
// Where that cannot be watched, TZ is left alone and the library looks as
// it always did. A TZ the user set is theirs and is left alone too.
constexpr const char* KZoneFile = "/etc/localtime";
constexpr const char* KZoneTz = ":/etc/localtime";

class TZoneWatch {
public:
  TZoneWatch() {
    if (std::getenv("TZ") || !QCoreApplication::instance() ||
        QThread::currentThread() != QCoreApplication::instance()->thread())
      return;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    if (::inotify_add_watch(fd_, "/etc", IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    WatchFile();
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { Changed(); });
    // A file rewritten in place is read once its writing has stopped, not
    // half-way (each change of it starts the wait again).
    settle_ = new QTimer(notifier_);
    settle_->setSingleShot(true);
    settle_->setInterval(200);
    QObject::connect(settle_, &QTimer::timeout, notifier_, [this] { Reload(); });
    ::setenv("TZ", KZoneTz, 1);
    ::tzset();
  }

private:
  void WatchFile() {
    fileWd_ = ::inotify_add_watch(fd_, KZoneFile, IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  }
  void Changed() {
    alignas(inotify_event) char buf[4096];
    bool zone = false;
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->wd == fileWd_ || (e->len > 0 && std::strcmp(e->name, "localtime") == 0) || (e->mask & IN_Q_OVERFLOW))
          zone = true;
        p += sizeof(inotify_event) + e->len;
      }
    }
    if (zone) settle_->start();
  }
  void Reload() {
    // Only while TZ is still the one set here (a test may have set its own).
    const char* tz = std::getenv("TZ");
    if (!tz || std::strcmp(tz, KZoneTz) != 0) return;
    // The library reads a zone file again only when its inode or its mtime
    // (in whole seconds) changed; a zone that is no file in between makes it
    // read the file afresh whatever changed.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::setenv("TZ", KZoneTz, 1);
    ::tzset();
    if (fileWd_ >= 0) ::inotify_rm_watch(fd_, fileWd_);
    WatchFile();
  }

  int fd_ = -1;
  int fileWd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* settle_ = nullptr;
};
}  // namespace

TDateTime Now() {
  const auto& clock = ClockOverride();
  if (clock) return clock();
  static std::once_flag once;
  std::call_once(once, [] { static TZoneWatch watch; });
  return QDateTime::currentDateTime();
}

void SetClockForTests(std::function<TDateTime()> clock) { ClockOverride() = std::move(clock); }

}  // namespace tavlo

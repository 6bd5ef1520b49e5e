#include "platform/Signals.h"
#include "platform/TestSeams.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tavlo {
namespace {
int g_pipe[2] = {-1, -1};
bool g_stopSignalled = false;

void OnSignal(int) {
  const char c = 1;
  // Only async-signal-safe work here; the window is closed from the loop.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &c, 1);
}
}  // namespace

void CloseOnTerminationSignals(QWidget* window) {
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  }
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, window);
  QPointer<QWidget> target(window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [target] {
    char buf[64];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    g_stopSignalled = true;
    if (target) target->close();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    // Started with hangups ignored (nohup, or a shell that keeps its jobs
    // past the logout), the program is asked to outlive the terminal: a
    // hangup must not end it then.
    struct sigaction was {};
    if (s == SIGHUP && ::sigaction(s, nullptr, &was) == 0 && !(was.sa_flags & SA_SIGINFO) &&
        was.sa_handler == SIG_IGN)
      continue;
    ::sigaction(s, &sa, nullptr);
  }
}

bool StopSignalled() { return g_stopSignalled; }
int StopSignalFd() { return g_pipe[0]; }
void SetStopSignalledForTests(bool signalled) { g_stopSignalled = signalled; }

}  // namespace tavlo

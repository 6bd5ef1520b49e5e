#pragma once
// Helpers for tests that run the event loop until something happens, and
// that install the program's own stop-signal handlers.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <csignal>
#include <functional>

#include "platform/TestSeams.h"

namespace tavlo::test {

// Runs the event loop until `done` holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Puts the process's handlers back after a test that installs the program's,
// and forgets that a stop signal came.
struct TSavedSignals {
  TSavedSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], nullptr, &old[i]);
  }
  ~TSavedSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &old[i], nullptr);
    SetStopSignalledForTests(false);
  }
  TSavedSignals(const TSavedSignals&) = delete;
  TSavedSignals& operator=(const TSavedSignals&) = delete;
  static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction old[3];
};

}  // namespace tavlo::test

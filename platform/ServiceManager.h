#pragma once
// What the service manager (systemd, with Type=notify) is told, through
// libsystemd's sd_notify: READY=1 once polling has started, WATCHDOG=1 after
// every cycle, so that a Tavlo that hangs is restarted, a STATUS= line
// (the last reading, the failures) and STOPPING=1 when a stop begins.
// Without NOTIFY_SOCKET in the environment (started by hand, or by a unit
// that asks for no notification) every call does nothing. Nothing here
// raises or waits: a message that cannot be sent is dropped, and the next
// cycle's is sent all the same.
#include <string>

namespace tavlo {

class TServiceManager {
public:
  // Whether a service manager listens (NOTIFY_SOCKET is set).
  bool Listening() const;

  // A cycle has ended: READY=1 the first time, WATCHDOG=1 every time, and
  // `status` as STATUS= when it differs from the last one sent.
  void CycleDone(const std::string& status);
  // The run is ending; said once.
  void Stopping();

private:
  bool ready_ = false;
  bool stopping_ = false;
  std::string status_;
};

}  // namespace tavlo

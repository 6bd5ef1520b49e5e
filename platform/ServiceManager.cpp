#include "platform/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace tavlo {

bool TServiceManager::Listening() const {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

void TServiceManager::CycleDone(const std::string& status) {
  if (stopping_ || !Listening()) return;
  // One datagram: whoever reads it sees the state of one moment.
  std::string message = ready_ ? "WATCHDOG=1" : "READY=1\nWATCHDOG=1";
  // A status line is one line, whatever the texts in it hold.
  if (status != status_ && status.find('\n') == std::string::npos) message += "\nSTATUS=" + status;
  if (sd_notify(0, message.c_str()) > 0) {
    ready_ = true;
    status_ = status;
  }
}

void TServiceManager::Stopping() {
  if (stopping_) return;
  stopping_ = true;
  if (Listening()) sd_notify(0, "STOPPING=1");
}

}  // namespace tavlo

#pragma once
// A desktop notification for each alert raised and cleared, through the
// freedesktop Notifications service (org.freedesktop.Notifications, method
// Notify) on the session bus.
//
// The bus is looked for at the first notification and the answer kept for
// the run: with no session bus (a service, a headless box) nothing is sent
// and nothing is said, the log line being the alert's record. The call is
// sent without waiting for its answer, so a slow or absent notification
// daemon never holds the caller back; its errors are not looked at.
#include <string>

#include "alert/AlertEngine.h"

namespace tavlo {

inline constexpr const char* KNotificationsService = "org.freedesktop.Notifications";
inline constexpr const char* KNotificationsPath = "/org/freedesktop/Notifications";

class TAlertNotifier {
public:
  // Sends the notification when there is a session bus; true when it went.
  bool Notify(const TAlertEvent& event);

private:
  enum class TBus { Unknown, There, Absent } bus_ = TBus::Unknown;
};

}  // namespace tavlo

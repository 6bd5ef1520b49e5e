#include "alert/AlertNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace tavlo {

bool TAlertNotifier::Notify(const TAlertEvent& event) {
  if (bus_ == TBus::Unknown) bus_ = QDBusConnection::sessionBus().isConnected() ? TBus::There : TBus::Absent;
  if (bus_ == TBus::Absent) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(KNotificationsService, KNotificationsPath,
                                                     KNotificationsService, "Notify");
  const QString summary = event.raised ? "Tavlo alert" : "Tavlo: alert cleared";
  QVariantMap hints;
  // Raised alerts stay until dismissed where the daemon honours urgency.
  hints.insert("urgency", QVariant::fromValue<uchar>(event.raised ? 2 : 1));
  hints.insert("desktop-entry", QString("tavlo"));
  call << QString("Tavlo") << 0u << QString("tavlo") << summary
       << QString::fromLatin1(event.text.data(), static_cast<qsizetype>(event.text.size())) << QStringList()
       << hints << -1;
  // send() queues the call and returns: the answer is not waited for.
  return QDBusConnection::sessionBus().send(call);
}

}  // namespace tavlo

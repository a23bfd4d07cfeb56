/*
 * Posts notifications over D-Bus and leads the server's signals back to the identifiers they were
 * posted with. post() sends without waiting; the reply brings the server's id, which is stored in
 * two maps, one for each direction. A click looks the identifier up by id, and a closed
 * notification drops its entries from both maps.
 */
#include "desktop/platform/freedesktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace app {
namespace {

const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

}  // namespace

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  bus_.connect(kNotificationsService, kNotificationsPath, kNotificationsService, QStringLiteral("ActionInvoked"), this,
               SLOT(actionInvoked(uint, QString)));
  bus_.connect(kNotificationsService, kNotificationsPath, kNotificationsService,
               QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

void FreedesktopNotifier::post(const UserNotification& notification) {
  auto call = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath, kNotificationsService,
                                             QStringLiteral("Notify"));
  // 0 asks the server for a new notification. It must be an unsigned int, and the timeout below a
  // qint32, because D-Bus matches the call by its argument types; -1 leaves the timeout to the
  // server.
  const auto replaces = byIdentifier_.count(notification.identifier) ? byIdentifier_[notification.identifier] : 0u;
  call << QStringLiteral("Corvane") << replaces << QStringLiteral("corvane")
       << QString::fromStdString(notification.title) << QString::fromStdString(notification.body)
       << QStringList{QStringLiteral("default"), QStringLiteral("Open")}
       << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("corvane")}} << qint32(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // The reply arrives after post() has returned, so the identifier and the failure callback are
  // captured by copy.
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, identifier = notification.identifier, failed = notification.failed](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<uint> reply = *w;
            if (!reply.isError()) {
              posted_[reply.value()] = identifier;
              byIdentifier_[identifier] = reply.value();
            } else if (failed) {
              failed(reply.error().message().toStdString());
            }
            w->deleteLater();
          });
}

void FreedesktopNotifier::actionInvoked(uint id, const QString&) {
  auto it = posted_.find(id);
  // The signals are broadcast, so ids of other programs' notifications arrive here too and are
  // ignored.
  if (it == posted_.end()) return;
  if (handler_) handler_(it->second);
}

void FreedesktopNotifier::notificationClosed(uint id, uint) {
  auto it = posted_.find(id);
  if (it == posted_.end()) return;
  byIdentifier_.erase(it->second);
  posted_.erase(it);
}

}  // namespace app

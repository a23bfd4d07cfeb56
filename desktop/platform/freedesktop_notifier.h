#pragma once

#include <QDBusConnection>
#include <QObject>

#include <map>

#include "desktop/model/platform/platform_services.h"

namespace app {

// User notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus). A click on a
// notification (its "default" action) reaches the response handler with
// the identifier it was posted with.
class FreedesktopNotifier final : public QObject, public UserNotifier {
  Q_OBJECT

 public:
  explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  void post(const UserNotification& notification) override;
  void setResponseHandler(std::function<void(const std::string&)> handler) override { handler_ = std::move(handler); }

 private slots:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  std::function<void(const std::string&)> handler_;
  // The server's ids of posted notifications, with our identifiers.
  std::map<uint, std::string> posted_;
  // The server's id per identifier, so a repeat replaces the old one.
  std::map<std::string, uint> byIdentifier_;
};

}  // namespace app

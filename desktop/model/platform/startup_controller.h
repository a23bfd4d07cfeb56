#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <string>

#include "desktop/model/platform/platform_services.h"

namespace app {

// Launch at login through the desktop's login-item service (XDG autostart
// on Linux): publishes the service's status and the last error for the
// settings. Nothing is stored here; the service keeps the login item.
class AppStartupController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLaunchAtLoginEnabled READ isLaunchAtLoginEnabled WRITE setLaunchAtLoginEnabled NOTIFY changed)
  Q_PROPERTY(int serviceStatus READ serviceStatusValue NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)

 public:
  // Reads the status at once.
  explicit AppStartupController(LoginItemService& service, QObject* parent = nullptr);

  bool isLaunchAtLoginEnabled() const { return isLaunchAtLoginEnabled_; }
  LoginItemStatus serviceStatus() const { return serviceStatus_; }
  int serviceStatusValue() const { return static_cast<int>(serviceStatus_); }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  QString errorMessageText() const { return QString::fromStdString(errorMessage_.value_or("")); }

  void refreshStatus();
  // Registers or unregisters unless the service is already there; a
  // failure is published and the status read again.
  void setLaunchAtLoginEnabled(bool enabled);

 signals:
  void changed();

 private:
  LoginItemService& service_;
  bool isLaunchAtLoginEnabled_ = false;
  LoginItemStatus serviceStatus_ = LoginItemStatus::notRegistered;
  std::optional<std::string> errorMessage_;
};

}  // namespace app

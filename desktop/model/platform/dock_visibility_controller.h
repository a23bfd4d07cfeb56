#pragma once

#include <QObject>

#include "desktop/model/platform/platform_services.h"
#include "kit/core/defaults.h"

namespace app {

// The user's choice to hide the taskbar entry (the application then lives
// in the tray only), stored in the user defaults and turned into the
// application's activation policy.
class AppDockVisibilityController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isDockIconHidden READ isDockIconHidden WRITE setDockIconHidden NOTIFY dockIconHiddenChanged)

 public:
  static constexpr std::string_view kHideDockIconKey = "CorvaneHideDockIcon";

  // Reads the stored choice (absent: shown), then applies it without force.
  AppDockVisibilityController(kit::Defaults& defaults, ApplicationPresence& presence, QObject* parent = nullptr);

  bool isDockIconHidden() const { return isDockIconHidden_; }
  // Same value: nothing. Otherwise publishes, stores and applies.
  void setDockIconHidden(bool hidden);
  // Sets the policy when forced or when it differs (and logs it), then
  // brings the application forward unless the entry is hidden.
  void apply(bool force);

 signals:
  void dockIconHiddenChanged();

 private:
  kit::Defaults& defaults_;
  ApplicationPresence& presence_;
  bool isDockIconHidden_ = false;
};

}  // namespace app

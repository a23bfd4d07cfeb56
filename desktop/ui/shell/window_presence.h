#pragma once

#include <QPointer>
#include <QWindow>

#include "desktop/model/platform/platform_services.h"

namespace app {

class AppWindowManager;

// The taskbar entry: an accessory application keeps its main window out
// of the taskbar (a utility window that desktops leave off it) and lives
// in the tray; a regular one shows it as a normal window.
class WindowPresence final : public ApplicationPresence {
 public:
  explicit WindowPresence(AppWindowManager& windows) : windows_(windows) {}

  ActivationPolicy activationPolicy() const override { return policy_; }
  bool setActivationPolicy(ActivationPolicy policy) override;
  void activate() override;
  // Applies the policy to a newly registered main window.
  void applyTo(QWindow* window) const;

 private:
  AppWindowManager& windows_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
};

}  // namespace app

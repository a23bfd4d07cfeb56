/*
 * Turns a settings switch into register and unregister calls on the login-item service and caches
 * what the service reports. The constructor and both outcomes of the setter go through
 * refreshStatus(), so the published switch follows the service's answer, not the value that was
 * asked for.
 */
#include "desktop/model/platform/startup_controller.h"

#include "kit/core/app_log.h"

namespace app {

AppStartupController::AppStartupController(LoginItemService& service, QObject* parent)
    : QObject(parent), service_(service) {
  refreshStatus();
}

void AppStartupController::refreshStatus() {
  serviceStatus_ = service_.status();
  isLaunchAtLoginEnabled_ = serviceStatus_ == LoginItemStatus::enabled;
  emit changed();
}

void AppStartupController::setLaunchAtLoginEnabled(bool enabled) {
  const auto log = kit::AppLog::logger(kit::LogCategory::appLifecycle);
  errorMessage_.reset();
  const auto status = service_.status();
  kit::Result<void> done = kit::ok();
  // Any status besides enabled and notRegistered leads to a call in either direction.
  if (enabled && status != LoginItemStatus::enabled) {
    done = service_.registerItem();
  } else if (!enabled && status != LoginItemStatus::notRegistered) {
    done = service_.unregisterItem();
  }
  if (!done.ok()) {
    // Set before refreshStatus(), whose changed() signal also announces the error text.
    errorMessage_ = done.error().description;
    refreshStatus();
    log.error("stage=startup launchAtLogin updateFailed error=" + done.error().description);
    return;
  }
  refreshStatus();
  log.info("stage=startup launchAtLogin updated enabled=" + std::string(enabled ? "1" : "0") +
           " status=" + std::to_string(static_cast<long>(serviceStatus_)));
}

}  // namespace app

/*
 * Holds the hide choice in memory, loads it from the defaults and maps it to an activation policy.
 * The constructor and the setter both end in `apply`, which compares with the policy the desktop
 * reports now, not with one remembered here.
 */
#include "desktop/model/platform/dock_visibility_controller.h"

#include "kit/core/app_log.h"

namespace app {

AppDockVisibilityController::AppDockVisibilityController(kit::Defaults& defaults, ApplicationPresence& presence,
                                                         QObject* parent)
    : QObject(parent), defaults_(defaults), presence_(presence) {
  auto stored = defaults_.boolean(kHideDockIconKey);
  // A failed read counts as shown, just like an absent value.
  isDockIconHidden_ = stored.ok() && stored->value_or(false);
  apply(false);
}

void AppDockVisibilityController::setDockIconHidden(bool hidden) {
  if (hidden == isDockIconHidden_) return;
  // Changed before the signal, so a slot that reads the property gets the new value.
  isDockIconHidden_ = hidden;
  emit dockIconHiddenChanged();
  (void)defaults_.set(kHideDockIconKey, hidden);
  apply(false);
}

void AppDockVisibilityController::apply(bool force) {
  const auto target = isDockIconHidden_ ? ActivationPolicy::accessory : ActivationPolicy::regular;
  const auto previous = presence_.activationPolicy();
  if (force || previous != target) {
    // A refusal is only logged; the policy then still differs, so the next `apply` tries again.
    const bool result = presence_.setActivationPolicy(target);
    kit::AppLog::logger(kit::LogCategory::appLifecycle)
        .info("stage=dockVisibility apply isDockIconHidden=" + std::string(isDockIconHidden_ ? "1" : "0") +
              " targetPolicy=" + std::to_string(static_cast<long>(target)) +
              " previousPolicy=" + std::to_string(static_cast<long>(previous)) +
              " result=" + (result ? "1" : "0") + " force=" + (force ? "1" : "0"));
  }
  if (!isDockIconHidden_) presence_.activate();
}

}  // namespace app

/*
 * Decides from the stored switch, or from privacy consent when no usable one exists, and logs the
 * outcome.
 */
#include "desktop/model/tunnel/network_setup_gate.h"

#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/core/app_log.h"

namespace app {

bool evaluateNetworkSetupGate(kit::Defaults& defaults, bool hasAcceptedPrivacyDisclosure) {
  bool completed = false;
  bool existing = false;
  auto stored = defaults.boolean(kNetworkSetupCompletedKey);
  if (stored.ok() && stored->has_value()) {
    completed = **stored;
  } else {
    // A false answer is stored too, so accepting the disclosure later does not lift the gate by
    // itself.
    completed = hasAcceptedPrivacyDisclosure;
    (void)defaults.set(kNetworkSetupCompletedKey, completed);
    existing = completed;
  }
  static const kit::Logger log = kit::AppLog::logger(kit::LogCategory::appRuntime);
  log.info(std::string("stage=networkSetup gate required=") + (completed ? "0" : "1") +
           " existing=" + (existing ? "1" : "0"));
  return !completed;
}

std::function<bool(const TunnelManager&)> networkSetupGate(kit::Defaults& defaults) {
  // Holds defaults by reference, so they must outlive the returned function.
  return [&defaults](const TunnelManager& model) {
    return evaluateNetworkSetupGate(defaults, model.hasAcceptedPrivacyDisclosure());
  };
}

}  // namespace app

#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "desktop/model/platform/platform_services.h"

namespace app {

enum class RuntimeEnvironmentEvent { systemWillSleep = 0, systemDidWake = 1, networkPathChanged = 2 };

// Reduces sleep, wake and network-path reports to events for the model:
// every sleep or wake announcement is one event; a path report is one
// only when its fingerprint differs from the last accepted one (the first
// only sets that baseline). Observation starts at construction and ends
// with the controller; no report reaches a destroyed controller.
class AppRuntimeEnvironmentController {
 public:
  using EventSink = std::function<void(RuntimeEnvironmentEvent)>;

  AppRuntimeEnvironmentController(EventSink sink, SleepWakeSource& sleepWake, NetworkPathSource& paths);

  void handlePathUpdate(const NetworkPathFingerprint& fingerprint);
  const std::optional<NetworkPathFingerprint>& pathBaseline() const { return pathBaseline_; }

 private:
  EventSink sink_;
  std::optional<NetworkPathFingerprint> pathBaseline_;
  std::shared_ptr<AppRuntimeEnvironmentController*> self_;
};

}  // namespace app

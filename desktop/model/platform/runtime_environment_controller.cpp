/*
 * Subscribes to both sources at construction and forwards what they report to one sink, dropping
 * path reports that bring nothing new.
 */
#include "desktop/model/platform/runtime_environment_controller.h"

namespace app {

AppRuntimeEnvironmentController::AppRuntimeEnvironmentController(EventSink sink, SleepWakeSource& sleepWake,
                                                                 NetworkPathSource& paths)
    : sink_(std::move(sink)), self_(std::make_shared<AppRuntimeEnvironmentController*>(this)) {
  // The sources may outlive the controller: they hold it weakly.
  std::weak_ptr<AppRuntimeEnvironmentController*> weak = self_;
  sleepWake.start([weak](SleepWakeEvent event) {
    // The controller holds the only lasting strong reference, so once it is destroyed the lock
    // fails and the report is dropped.
    auto self = weak.lock();
    if (!self) return;
    (*self)->sink_(event == SleepWakeEvent::willSleep ? RuntimeEnvironmentEvent::systemWillSleep
                                                       : RuntimeEnvironmentEvent::systemDidWake);
  });
  paths.start([weak](NetworkPathFingerprint fingerprint) {
    if (auto self = weak.lock()) (*self)->handlePathUpdate(fingerprint);
  });
}

void AppRuntimeEnvironmentController::handlePathUpdate(const NetworkPathFingerprint& fingerprint) {
  if (!pathBaseline_) {
    pathBaseline_ = fingerprint;
    return;
  }
  if (*pathBaseline_ == fingerprint) return;
  // Compared with the latest report, not the first: a path that goes down and comes back gives two
  // events. Stored before the sink runs, so `pathBaseline` is already current there.
  pathBaseline_ = fingerprint;
  sink_(RuntimeEnvironmentEvent::networkPathChanged);
}

}  // namespace app

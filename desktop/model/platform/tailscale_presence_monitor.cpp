/*
 * Runs the given check on demand and signals only when its result differs from the one held.
 */
#include "desktop/model/platform/tailscale_presence_monitor.h"

namespace app {

TailscalePresenceMonitor::TailscalePresenceMonitor(Check check, QObject* parent)
    : QObject(parent), check_(std::move(check)) {}

void TailscalePresenceMonitor::refresh() {
  // An empty check counts as absent.
  const auto found = check_ ? check_() : kit::TailscalePresence::absent();
  if (found == presence_) return;
  presence_ = found;
  emit changed();
}

}  // namespace app

#pragma once

#include <functional>

#include "desktop/ui/tray/tray_status_item.h"

namespace app {

class SoftwareUpdater;
class TelemetryModel;

// The telemetry source under which the tray's traffic display asks for
// background telemetry while it is on.
inline constexpr const char* kTrayTrafficTelemetrySource = "menubar-traffic";

// The tray over the application model: the traffic display takes every
// applied telemetry snapshot's rates (zeros once polling stops) and, while
// it is on, keeps telemetry coming at the background cadence; and
// `redraw` (the tray's refresh) runs when the updater publishes, so the
// tray's dot and label follow the availability of an update; for as long
// as `tray` lives.
void feed_tray_from_model(TelemetryModel& telemetry, MenuBarTrafficController& traffic, SoftwareUpdater* updater,
                          QObject* tray, std::function<void()> redraw);
// `base` with hasUpdate set while the updater knows of a newer version
// (never without an updater).
TrayStatusItem::State tray_state_with_update(TrayStatusItem::State base, const SoftwareUpdater* updater);

}  // namespace app

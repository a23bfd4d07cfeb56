#include "desktop/ui/tray/tray_model_feed.h"

#include <QPointer>

#include "desktop/model/support/software_updater.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/ui/tray/menu_bar_controllers.h"

namespace app {

void feed_tray_from_model(TelemetryModel& telemetry, MenuBarTrafficController& traffic, SoftwareUpdater* updater,
                          QObject* tray, std::function<void()> redraw) {
  // The model may outlive the tray's controller (it stops polling, and
  // reports its last rates, as it goes down): a gone controller gets none.
  telemetry.menuBarRates = [guard = QPointer<MenuBarTrafficController>(&traffic)](std::uint64_t upload,
                                                                                 std::uint64_t download) {
    if (guard) guard->update(upload, download);
  };
  // The tray's rates are on screen (in its tooltip) whenever the display is
  // on, window or not, so they ask for telemetry of their own.
  auto demand = [&telemetry, &traffic] {
    telemetry.setTelemetryDemand(traffic.isEnabled() ? TelemetryDemand::background : TelemetryDemand::none,
                                 kTrayTrafficTelemetrySource);
  };
  demand();
  QObject::connect(&traffic, &MenuBarTrafficController::enabledChanged, tray ? tray : &traffic, demand);
  if (updater && tray && redraw) QObject::connect(updater, &SoftwareUpdater::changed, tray, std::move(redraw));
}

TrayStatusItem::State tray_state_with_update(TrayStatusItem::State base, const SoftwareUpdater* updater) {
  base.hasUpdate = updater && !updater->availability().version.empty();
  return base;
}

}  // namespace app

/*
 * Passes every visibility report on to the telemetry model, even a repeated one, but emits the
 * change signal only for a new value, after setting the demand.
 */
#include "desktop/model/telemetry/menu_bar_presence.h"

#include "desktop/model/telemetry/telemetry_model.h"

namespace app {

MenuBarPresence::MenuBarPresence(TelemetryModel& telemetry, QObject* parent) : QObject(parent), telemetry_(telemetry) {}

void MenuBarPresence::setMenuVisible(bool visible) {
  const bool changed = visible != isMenuVisible_;
  isMenuVisible_ = visible;
  telemetry_.setTelemetryDemand(visible ? TelemetryDemand::realtime : TelemetryDemand::none, kTelemetrySource);
  if (changed) emit menuVisibilityChanged();
}

}  // namespace app

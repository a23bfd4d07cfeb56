/*
 * Turns a cadence into a fetch interval, merges telemetry and route-health due times on one count
 * of seconds, and judges from elapsed times whether a reconnect may happen; no clock is read here,
 * so callers wait and supply the ages.
 */
#include "desktop/model/telemetry/telemetry_schedule.h"

#include <algorithm>

namespace app {

std::optional<std::int64_t> telemetry_interval_seconds(TelemetryCadence cadence) {
  switch (cadence) {
    case TelemetryCadence::realtime: return 3;
    case TelemetryCadence::background: return 10;
    case TelemetryCadence::statisticsOnly: return 60;
    case TelemetryCadence::idle: return std::nullopt;
  }
  return std::nullopt;
}

TelemetryPollingSchedule::TelemetryPollingSchedule(std::optional<std::int64_t> telemetryInterval,
                                                   std::int64_t routeHealthInterval)
    : telemetryInterval_(telemetryInterval),
      routeHealthInterval_(std::max<std::int64_t>(1, routeHealthInterval)),
      nextRouteHealth_(routeHealthInterval_) {
  // A missing or non-positive interval leaves nextTelemetry_ empty, which next() relies on before
  // dereferencing telemetryInterval_.
  if (telemetryInterval_ && *telemetryInterval_ > 0) nextTelemetry_ = *telemetryInterval_;
}

TelemetryPollingSchedule::Step TelemetryPollingSchedule::next() {
  const std::int64_t at = nextTelemetry_ ? std::min(*nextTelemetry_, nextRouteHealth_) : nextRouteHealth_;
  // With intervals 3 and 10, steps land at 3, 6, 9, 10 and 12, so the fourth waits 1. An empty
  // nextTelemetry_ never equals `at`.
  Step step{at - now_, nextTelemetry_ == at, nextRouteHealth_ == at};
  now_ = at;
  if (step.fetchesTelemetry) *nextTelemetry_ += *telemetryInterval_;
  if (step.checksRouteHealth) nextRouteHealth_ += routeHealthInterval_;
  return step;
}

RouteHealthRecoveryPolicy::Action RouteHealthRecoveryPolicy::exhaustionAction(
    bool connectionWasReady, bool isInGracePeriod, std::optional<double> secondsSinceNetworkChange,
    std::optional<double> secondsSinceLastReconnect, std::int64_t) {
  if (!connectionWasReady || isInGracePeriod) return Action::continueMonitoring;
  // No recorded change passes, as does an age of exactly 30 s.
  if (secondsSinceNetworkChange && *secondsSinceNetworkChange < kNetworkSettleSeconds) {
    return Action::continueMonitoring;
  }
  if (secondsSinceLastReconnect && *secondsSinceLastReconnect < kReconnectSpacingSeconds) {
    return Action::continueMonitoring;
  }
  return Action::reconnectProvider;
}

}  // namespace app

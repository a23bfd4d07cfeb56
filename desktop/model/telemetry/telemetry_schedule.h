#pragma once

#include <cstdint>
#include <optional>

namespace app {

// What the views and the statistics ask of live traffic numbers; the order
// is the ranking.
enum class TelemetryDemand : std::uint8_t { none, background, realtime };

// How often a polling task fetches telemetry: every 3 s for a visible
// realtime view, 10 s for a background one, 60 s for the statistics alone,
// never when idle. Route health runs every 10 s in every cadence.
enum class TelemetryCadence : std::uint8_t { realtime, background, statisticsOnly, idle };
std::optional<std::int64_t> telemetry_interval_seconds(TelemetryCadence cadence);
inline constexpr std::int64_t kRouteHealthIntervalSeconds = 10;

// The steps of one polling task: each waits, then fetches telemetry, checks
// route health, or both when they fall due together.
class TelemetryPollingSchedule {
 public:
  struct Step {
    std::int64_t waitSeconds = 0;
    bool fetchesTelemetry = false;
    bool checksRouteHealth = false;
    bool operator==(const Step&) const = default;
  };

  TelemetryPollingSchedule(std::optional<std::int64_t> telemetryInterval, std::int64_t routeHealthInterval);
  Step next();

 private:
  std::optional<std::int64_t> telemetryInterval_;
  std::int64_t routeHealthInterval_;
  std::int64_t now_ = 0;
  std::optional<std::int64_t> nextTelemetry_;
  std::int64_t nextRouteHealth_;
};

// What route health and the unresponsive-provider check do after repeated
// failures: reconnect the provider, or keep monitoring. Reconnects only
// when the connection once passed its readiness check, outside the grace
// period after a wake, not within 30 s of a network change and not within
// two minutes of the previous recovery reconnect.
struct RouteHealthRecoveryPolicy {
  enum class Action : std::uint8_t { reconnectProvider, continueMonitoring };
  static constexpr std::int64_t kNetworkSettleSeconds = 30;
  static constexpr std::int64_t kReconnectSpacingSeconds = 120;

  static Action exhaustionAction(bool connectionWasReady, bool isInGracePeriod,
                                 std::optional<double> secondsSinceNetworkChange,
                                 std::optional<double> secondsSinceLastReconnect,
                                 std::int64_t consecutiveProviderUnresponsiveCount);
};

}  // namespace app

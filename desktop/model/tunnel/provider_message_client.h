#pragma once

#include <QPointer>

#include <functional>
#include <optional>
#include <string>

#include "desktop/model/runtime/task.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/codecs/provider_client.h"

namespace app {

// The typed client of the provider channel on the application's side:
// each operation encodes a request, sends it through the model's channel
// and reads the reply. A client is made for one use with its time limit,
// or bound to the provider connection in force when it is made.
class ProviderMessageClient {
 public:
  // Time limits by user.
  static constexpr Duration kDiagnosticsLimit = 10s;
  static constexpr Duration kTelemetryLimit = 10s;
  static constexpr Duration kReadinessLimit = 86s;
  // Failover, profile reload, route health, network reset, automatic
  // route selection from profile activation.
  static constexpr Duration kRecoveryLimit = 90s;
  // Engine latency runs: the probe's own limit plus this margin.
  static constexpr Duration kEngineLatencyMargin = 2000ms;

  using Send = std::function<Task<kit::Result<kit::Bytes>>(kit::Bytes request)>;

  // Sends with a fixed time limit.
  static ProviderMessageClient withLimit(TunnelManager& model, Duration limit);
  // The guarded form (10 s): bound to the current provider connection, so
  // every message fails with "providerSessionUnavailable" once the
  // provider has reconnected. Selection, close, routing-mode and log
  // requests use it.
  static ProviderMessageClient guarded(TunnelManager& model);
  explicit ProviderMessageClient(Send send) : send_(std::move(send)) {}

  Task<kit::Result<kit::ProxySelectionState>> snapshot(std::string group);
  // The state after the switch; its selected member is the one now in use.
  Task<kit::Result<kit::ProxySelectionState>> select(std::string group, std::string member);
  Task<kit::Result<kit::ProxyLatencyState>> latency(std::string group, std::string url, std::uint32_t timeoutMilliseconds);
  Task<kit::Result<kit::ProxyLatencyState>> activeLatency(std::string group, std::string url,
                                                          std::uint32_t timeoutMilliseconds);
  Task<kit::Result<kit::NetworkTelemetrySnapshot>> telemetry(std::uint16_t maximumConnections);
  Task<kit::Result<std::uint32_t>> closeConnections(kit::ConnectionCloseRequest request);
  Task<kit::Result<void>> reloadActiveProfile(kit::Bytes payload);
  Task<kit::Result<void>> setDiagnosticLogLevel(kit::DiagnosticLogLevel level);
  Task<kit::Result<kit::RoutingMode>> setRoutingMode(kit::RoutingMode mode);
  Task<kit::Result<std::string>> recentLog(std::uint16_t maximumKilobytes);
  Task<kit::Result<kit::ProxySelectionProviderResponse::Diagnostics>> diagnostics();
  Task<kit::Result<void>> resetNetwork();

 private:
  template <typename T>
  Task<kit::Result<T>> expect(kit::ProxySelectionProviderRequest request);

  Send send_;
};

}  // namespace app

#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kit/codecs/launch_snapshot.h"
#include "kit/core/error.h"
#include "kit/policies/tunnel_configuration.h"
#include "kit/values/diagnostics.h"
#include "kit/values/latency.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/telemetry.h"
#include "packet-tunnel/engine_lifecycle_gate.h"

namespace corvane::tunnel {

// What the provider asks of its engine: one start, its stop, and the
// control calls while it runs. Control errors carry the case names of
// PacketTunnelSelectorError (or the kit decoders' own errors).
class CoreBridge {
 public:
  using Completion = std::function<void(std::optional<kit::Error>)>;

  virtual ~CoreBridge() = default;

  // A synchronous failure never calls `completion`; otherwise it is called
  // exactly once, later, unless the bridge is gone by then.
  virtual kit::Result<void> start(const kit::TunnelConfiguration& configuration,
                                  const kit::ProviderLaunchSnapshot& snapshot, Completion completion) = 0;
  // Does not wait for the engine; the caller has the gate join the handle.
  virtual std::optional<EngineLifecycleGate::StopHandle> stopCore() = 0;

  virtual kit::Result<kit::ProxySelectionState> selectorSnapshot(const std::string& group) = 0;
  virtual kit::Result<void> setRoutingMode(kit::RoutingMode mode) = 0;
  virtual kit::Result<kit::ProxySelectionState> selectProxy(const std::string& group, const std::string& member) = 0;
  virtual kit::Result<kit::ProxyLatencyState> testLatency(const std::string& group, const std::string& url,
                                                          std::uint32_t timeoutMilliseconds) = 0;
  virtual kit::Result<kit::ProxyLatencyState> testActiveLatency(const std::string& group, const std::string& url,
                                                                std::uint32_t timeoutMilliseconds) = 0;
  virtual kit::Result<kit::NetworkTelemetrySnapshot> telemetrySnapshot(std::uint16_t maximumConnections) = 0;
  virtual kit::Result<std::uint64_t> closeConnections(kit::ByteView request) = 0;
  // The caller holds controlLock().
  virtual kit::Result<kit::DataPlaneDiagnosticSnapshot> diagnosticsSnapshot() = 0;
  virtual kit::Result<void> resetNetworkState(std::uint32_t interfaceIndex) = 0;
  virtual std::mutex& controlLock() = 0;
  // Called once when the engine ends on its own after the start completion
  // was delivered (the tunnel then has no engine).
  virtual void setUnexpectedStopHandler(std::function<void(kit::Error)> handler) = 0;
};

}  // namespace corvane::tunnel

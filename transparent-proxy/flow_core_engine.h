#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/latency.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/routing_mode.h"
#include "kit/values/telemetry.h"
#include "transparent-proxy/proxy_flow.h"

namespace corvane::transparent {

struct FlowCoreEngineConfiguration {
  std::uint32_t workerThreads = 2;
  std::uint32_t queueDepth = 32;
  std::uint32_t maximumTcpChunkBytes = 65536;
  std::uint32_t maximumUdpPayloadBytes = 65507;
  kit::RoutingMode routingMode = kit::RoutingMode::rule;
  static FlowCoreEngineConfiguration defaults() { return {}; }
};

// An engine status other than success as an error: code "flowCoreEngine",
// the status in the description's first word-free form "status N: text".
kit::Error flow_core_error(std::uint32_t status);
// The status of a flow-core error, none for other errors.
std::optional<std::uint8_t> flow_core_error_status(const kit::Error& error);

// What resetting the engine's network state gave: 0 done, 2 the interface
// is unknown to the engine (the caller retries with index 0), 1 another
// reset is running, 3 failed.
using EngineNetworkResetOutcome = std::uint32_t;
std::string reset_outcome_description(EngineNetworkResetOutcome outcome);

// The flow engine: one profile on worker threads of its own, taking claimed
// flows and answering the control calls. Flows claimed by an engine end
// when the engine goes.
class FlowCoreEngine {
 public:
  using Ended = std::function<void()>;
  virtual ~FlowCoreEngine() = default;

  // True when the engine took the flow; `ended` runs once after it ended.
  // `maximumBytes` bounds what the relay holds of the flow at once.
  virtual bool relayTcp(TcpFlowComponents components, const std::optional<FlowSourceApp>& app,
                        std::uint64_t maximumBytes, Ended ended) = 0;
  virtual bool relayUdp(UdpFlowComponents components, const std::optional<FlowSourceApp>& app,
                        std::uint64_t maximumBytes, Ended ended) = 0;

  virtual kit::Result<void> selectProxy(const std::string& group, const std::string& member) = 0;
  virtual kit::Result<kit::ProxySelectionState> selectorSnapshot(const std::string& group) = 0;
  virtual kit::Result<kit::ProxyLatencyState> testLatency(const std::string& group, const std::string& url,
                                                          std::uint32_t timeoutMilliseconds, bool active) = 0;
  virtual kit::Result<kit::NetworkTelemetrySnapshot> telemetrySnapshot(std::uint16_t maximumConnections) = 0;
  virtual kit::Result<void> setRoutingMode(kit::RoutingMode mode) = 0;
  virtual kit::Result<std::uint64_t> closeConnections(kit::ByteView request) = 0;
  virtual EngineNetworkResetOutcome resetNetworkState(std::uint32_t interfaceIndex) = 0;
};

using FlowCoreEngineFactory = std::function<kit::Result<std::shared_ptr<FlowCoreEngine>>(
    const std::string& profile, const std::filesystem::path& runtimeDirectory,
    const FlowCoreEngineConfiguration& configuration)>;

// The engine behind the flow interface of the C library.
kit::Result<std::shared_ptr<FlowCoreEngine>> make_skarn_flow_engine(const std::string& profile,
                                                                    const std::filesystem::path& runtimeDirectory,
                                                                    const FlowCoreEngineConfiguration& configuration);

}  // namespace corvane::transparent

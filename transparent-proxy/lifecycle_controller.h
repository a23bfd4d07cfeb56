#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/core/error.h"
#include "transparent-proxy/flow_core_engine.h"
#include "transparent-proxy/flow_identity.h"
#include "transparent-proxy/proxy_flow.h"

namespace corvane::transparent {

// Where claimed flows fail inside the runtime.
enum class IngressFailurePoint : std::uint8_t { sessionLimit, engineRefused };
std::string ingress_failure_description(IngressFailurePoint point);

// Runs claimed flows through one flow engine, within a session limit.
class TransparentProxyFlowRuntime {
 public:
  using FailureObserver = std::function<void(IngressFailurePoint)>;

  TransparentProxyFlowRuntime(std::shared_ptr<FlowCoreEngine> engine, std::shared_ptr<const SelfIdentityGuard> guard,
                              std::uint64_t maximumFlowBytes, std::size_t maximumSessionCount,
                              FailureObserver failureObserver);
  ~TransparentProxyFlowRuntime();

  bool claimTCP(TcpFlowComponents components, const std::optional<FlowSourceApp>& app);
  bool claimUDP(UdpFlowComponents components, const std::optional<FlowSourceApp>& app);
  FlowCoreEngine& engine() { return *engine_; }
  const SelfIdentityGuard& guard() const { return *guard_; }
  std::size_t sessions() const { return state_->sessions; }

 private:
  bool reserve();
  struct State {
    std::atomic<std::size_t> sessions{0};
  };
  std::shared_ptr<FlowCoreEngine> engine_;
  std::shared_ptr<const SelfIdentityGuard> guard_;
  std::uint64_t maximum_flow_bytes_;
  std::size_t maximum_sessions_;
  FailureObserver observer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using RuntimeFactory = std::function<kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>>()>;

// Why a start failed, in this order: a start while one is running or
// starting, the runtime could not be made, the network settings were not
// applied, the controller was stopped meanwhile. Carried as kit::Error with
// the case name as its code.
enum class LifecycleError : std::uint8_t { alreadyStarted, runtimeUnavailable, networkSettingsFailed, stopped };
kit::Error lifecycle_error(LifecycleError kind, const std::string& detail = {});
std::optional<LifecycleError> lifecycle_error_kind(const kit::Error& error);

// Owns the flow runtime from start to stop and the gate through which every
// new flow passes: once stop begins no flow is admitted, and stop waits for
// the flows inside the gate before the runtime goes.
class TransparentProxyProviderLifecycleController {
 public:
  using SettingsInstaller = std::function<void(std::function<void(bool)>)>;
  using StartCompletion = std::function<void(std::optional<kit::Error>)>;

  TransparentProxyProviderLifecycleController(std::shared_ptr<const SelfIdentityGuard> guard,
                                              RuntimeFactory defaultFactory, std::vector<AppRule> appRules = {});
  ~TransparentProxyProviderLifecycleController();

  // Makes the runtime (the given factory, else the default), applies the
  // network settings, then admits flows. The completion runs once.
  void start(std::optional<RuntimeFactory> factory, SettingsInstaller installNetworkSettings,
             StartCompletion completion);
  // Closes the gate, waits for admitted flows, drops the runtime (its
  // engine ends every flow), then calls back.
  void stop(std::function<void()> completion);

  // The body's value, or none without running it when flows are not admitted.
  template <typename F>
  auto withFlowAdmission(F&& body) -> std::optional<decltype(body())> {
    ++inside_;
    if (!admitting_.load()) {
      leave();
      return std::nullopt;
    }
    auto value = body();
    leave();
    return value;
  }
  bool admitting() const { return admitting_.load(); }

  IdentityEvaluation identityEvaluation(ProxyFlow& flow);
  void setAppRules(std::vector<AppRule> rules);

  bool claimTCP(TcpFlowComponents components, const std::optional<FlowEndpoint>& source,
                const FlowEndpoint& destination, const std::optional<FlowSourceApp>& app);
  bool claimUDP(UdpFlowComponents components, const std::optional<FlowEndpoint>& localSource,
                const std::optional<FlowSourceApp>& app);
  bool claimAndCloseRawFlow(ProxyFlow& flow);

  EngineNetworkResetOutcome resetNetworkState(std::uint32_t interfaceIndex);
  // Makes a new runtime and swaps it in for the running one; false (and the
  // old runtime kept) when none runs or the factory fails.
  void rebuildRuntime(RuntimeFactory factory, std::function<void(bool)> completion);

  // Engine queries; "runtimeUnavailable" when no runtime runs.
  kit::Result<kit::ProxySelectionState> selectorSnapshot(const std::string& group);
  kit::Result<kit::ProxySelectionState> selectProxy(const std::string& group, const std::string& member);
  kit::Result<kit::ProxyLatencyState> testProxyLatency(const std::string& group, const std::string& url,
                                                       std::uint32_t timeoutMilliseconds);
  kit::Result<kit::ProxyLatencyState> testActiveProxyLatency(const std::string& group, const std::string& url,
                                                             std::uint32_t timeoutMilliseconds);
  kit::Result<kit::NetworkTelemetrySnapshot> telemetrySnapshot(std::uint16_t maximumConnections);
  kit::Result<void> setRoutingMode(kit::RoutingMode mode);
  kit::Result<std::uint64_t> closeConnections(kit::ByteView request);

  std::shared_ptr<TransparentProxyFlowRuntime> runtime() const;

 private:
  void leave();
  kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> running() const;

  std::shared_ptr<const SelfIdentityGuard> guard_;
  RuntimeFactory default_factory_;
  std::atomic<bool> admitting_{false};
  std::atomic<int> inside_{0};
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  enum class Phase { idle, starting, running, stopping } phase_ = Phase::idle;
  std::uint64_t generation_ = 0;
  std::shared_ptr<TransparentProxyFlowRuntime> runtime_;
  std::vector<AppRule> rules_;
};

}  // namespace corvane::transparent

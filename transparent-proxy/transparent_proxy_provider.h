#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/codecs/launch_snapshot.h"
#include "kit/codecs/provider_message.h"
#include "kit/core/app_group.h"
#include "kit/core/app_log.h"
#include "kit/core/make_then_init.h"
#include "kit/core/work_queue.h"
#include "kit/policies/network_recovery.h"
#include "kit/policies/network_settings_plan.h"
#include "kit/policies/provider_diagnostic_accumulator.h"
#include "kit/policies/uplink_monitor.h"
#include "transparent-proxy/flow_core_engine.h"
#include "transparent-proxy/lifecycle_controller.h"
#include "transparent-proxy/network_settings.h"

namespace corvane::transparent {

// The system service that applies the transparent proxy's settings; none
// removes them.
class ProxySettingsApplier {
 public:
  using Completion = std::function<void(std::optional<kit::Error>)>;
  virtual ~ProxySettingsApplier() = default;
  virtual void apply(const std::optional<TransparentProxyNetworkSettings>& settings, Completion completion) = 0;
};

// What the provider takes from its host.
struct TransparentProxyEnvironment {
  std::shared_ptr<ProxySettingsApplier> settings;
  FlowCoreEngineFactory makeEngine = make_skarn_flow_engine;
  // Where the engine keeps its files (caches, downloaded resources).
  std::filesystem::path runtimeDirectory;
  std::function<kit::Result<kit::AppGroupRoot>()> applicationGroup;
  std::vector<AppRule> appRules;
  std::shared_ptr<const SelfIdentityGuard> identityGuard;  // none: this process
  kit::UplinkChangeWatcher::Settings uplink;
  std::vector<kit::WorkScheduler::Duration> recoveryDelays = kit::NetworkRecoveryCoordinator::defaultDelays();
  kit::WorkScheduler::Duration recoveryDebounce = std::chrono::milliseconds(1500);
  std::chrono::milliseconds rebuildWait{20000};
  std::shared_ptr<kit::WorkScheduler> recoveryQueue;  // none: a serial queue
  std::shared_ptr<kit::WorkScheduler> pathQueue;      // none: a serial queue
  std::shared_ptr<kit::WorkScheduler> watchdogQueue;  // none: a serial queue
};

// Counts of the flow path (the aggregator's counters and the provider's
// flow-failure counter).
struct TransparentProxyFlowCounters {
  std::atomic<std::uint64_t> proxied{0};
  std::atomic<std::uint64_t> bypassed{0};
  std::atomic<std::uint64_t> flowFailures{0};
  std::atomic<std::uint64_t> ingressFailures{0};
};

// The transparent proxy: judges every flow the system offers (bypass,
// proxy through the flow engine, or claim and close), answers the
// application's messages, reloads profiles and recovers from network
// changes. The lifecycle controller owns the runtime; this class owns the
// order of steps, the logs and the counters.
class TransparentProxyProvider : public std::enable_shared_from_this<TransparentProxyProvider> {
 public:
  using StartCompletion = std::function<void(std::optional<kit::Error>)>;
  using MessageCompletion = std::function<void(std::optional<kit::Bytes>)>;

  struct RuntimeRecipe {
    kit::ProviderLaunchSnapshot snapshot;
    kit::ProxySelections selections;
    kit::RoutingMode routingMode = kit::RoutingMode::rule;
  };

  static std::shared_ptr<TransparentProxyProvider> make(TransparentProxyEnvironment environment);
  ~TransparentProxyProvider();

  void startProxy(const std::optional<kit::StartOptions>& options, StartCompletion completion);
  void stopProxy(std::uint32_t reason, std::function<void()> completion);
  void sleep(std::function<void()> completion);
  void wake();

  // The system's flow entries: true when the provider took the flow.
  bool handleNewFlow(ProxyFlow& flow);
  bool handleNewUDPFlow(UdpProxyFlow& flow, const FlowEndpoint& initialRemoteEndpoint);

  // A message without a completion is ignored.
  void handleAppMessage(kit::Bytes message, MessageCompletion completion);
  // Seconds the watchdog waits before answering a request for the provider.
  static std::uint32_t providerMessageStallDeadline(const kit::ProxySelectionProviderRequest& request);
  static std::string requestKindName(const kit::ProxySelectionProviderRequest& request);

  // The system's view of the settings from a plan and the upstream servers.
  static kit::Result<TransparentProxyNetworkSettings> makeNetworkSettings(
      const kit::BypassNetworkSettingsPlan& plan, const std::vector<UpstreamExclusion>& upstreamExclusions);

  TransparentProxyProviderLifecycleController& controller() { return *controller_; }
  const TransparentProxyFlowCounters& flowCounters() const { return counters_; }
  kit::ProviderDiagnosticAccumulator& diagnostics() { return diagnostics_; }
  std::shared_ptr<kit::NetworkRecoveryCoordinator> recovery() const { return recovery_; }
  std::optional<RuntimeRecipe> recipe() const;
  // The uplink check the debounce leads to (tests).
  void checkUplink(const std::string& reason);
  // One recovery attempt and the health check, as the coordinator calls them.
  void performNetworkRecovery(const std::string& reason, std::uint32_t attempt);
  bool probeRecoveryHealth();
  void handleRecoveryEvent(const kit::NetworkRecoveryEvent& event);

 private:
  template <typename T, typename... Args>
  friend std::shared_ptr<T> kit::make_then_init(Args&&... args);
  explicit TransparentProxyProvider(TransparentProxyEnvironment environment);
  void init();

  kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> makeFlowRuntime(const RuntimeRecipe& recipe);
  void installNetworkSettings(const kit::BypassNetworkSettingsPlan& plan, const std::vector<UpstreamExclusion>& upstream,
                              bool quiet, std::function<void(bool)> completion);

  bool admitTCPFlow(ProxyFlow& flow);
  bool claimTCP(TcpProxyFlow& flow, const std::optional<FlowSourceApp>& app);
  bool admitUDPFlow(UdpProxyFlow& flow, const FlowEndpoint& remote, std::chrono::steady_clock::time_point startedAt);
  bool failClosed(ProxyFlow& flow);
  void ingressFailed(IngressFailurePoint point);

  struct PendingMessage;
  void handleProviderRequest(const std::shared_ptr<PendingMessage>& message);
  kit::ProxySelectionProviderResponse serve(const kit::ProxySelectionProviderRequest& request);
  void reply(kit::ProxySelectionProviderResponse response, const std::shared_ptr<PendingMessage>& message);
  void handleReloadProfile(const kit::Bytes& payload, const std::shared_ptr<PendingMessage>& message);
  void completeReload(const std::shared_ptr<PendingMessage>& message, std::optional<kit::Error> error);

  bool rebuildRuntime(const std::string& reason);
  std::optional<kit::PhysicalUplink> currentUplink() const;
  bool stopping() const {
    std::lock_guard lock(uplink_lock_);
    return provider_stopping_;
  }

  void lifecycle(std::string line) const { log_.info(std::move(line)); }
  void aggregate(std::string line) const { log_.info(std::move(line)); }
  void verbose(std::string line) const { log_.log(kit::LogLevel::debug, std::move(line)); }
  void failure(std::string line) const { log_.error(std::move(line)); }

  TransparentProxyEnvironment env_;
  kit::Logger log_ = kit::AppLog::logger(kit::LogCategory::transparentProxyRuntime);
  std::shared_ptr<const SelfIdentityGuard> guard_;
  kit::ProviderDiagnosticAccumulator diagnostics_;
  TransparentProxyFlowCounters counters_;
  std::unique_ptr<TransparentProxyProviderLifecycleController> controller_;

  mutable std::mutex recipe_lock_;
  std::optional<RuntimeRecipe> recipe_;
  mutable std::mutex uplink_lock_;
  bool provider_stopping_ = false;

  // Recovery bookkeeping, touched only on the recovery queue.
  bool reset_succeeded_ = false;
  std::optional<std::uint32_t> last_reset_interface_;
  std::optional<std::string> last_reset_signature_;
  bool rebuilt_during_run_ = false;

  std::shared_ptr<kit::WorkScheduler> recovery_queue_;
  std::shared_ptr<kit::WorkScheduler> path_queue_;
  std::shared_ptr<kit::WorkScheduler> watchdog_queue_;
  std::shared_ptr<kit::UplinkChangeWatcher> uplink_watcher_;
  std::shared_ptr<kit::NetworkRecoveryCoordinator> recovery_;
  // Last: their threads end before the fields above go.
  std::unique_ptr<kit::SerialQueue> message_queue_;
  std::unique_ptr<kit::ConcurrentQueue> probe_queue_;
};

// The failure value an error of a request's work is answered with.
kit::ProxySelectionProviderFailure transparent_failure_code(const kit::Error& error);

}  // namespace corvane::transparent

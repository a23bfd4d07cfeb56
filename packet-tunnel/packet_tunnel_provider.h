#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/codecs/launch_snapshot.h"
#include "kit/codecs/provider_message.h"
#include "kit/core/app_group.h"
#include "kit/core/app_log.h"
#include "kit/core/make_then_init.h"
#include "kit/core/work_queue.h"
#include "kit/policies/network_recovery.h"
#include "kit/policies/network_settings_plan.h"
#include "kit/policies/physical_uplink.h"
#include "kit/policies/provider_diagnostic_accumulator.h"
#include "kit/policies/uplink_monitor.h"
#include "packet-tunnel/core_bridge.h"
#include "packet-tunnel/data_plane_sampler.h"
#include "packet-tunnel/engine_core_bridge.h"
#include "packet-tunnel/network_settings.h"
#include "packet-tunnel/packet_flow.h"

namespace corvane::tunnel {

using UplinkMonitor = kit::UplinkMonitor;
using UplinkMonitorFactory = kit::UplinkMonitorFactory;

// What the provider takes from its host: the system's packet flow and
// settings, the engine, the application group, the network view, and the
// host's own reactions (the reasserting flag, cancelling the tunnel).
struct ProviderEnvironment {
  std::shared_ptr<PacketFlow> flow;
  std::shared_ptr<NetworkSettingsApplier> settings;
  BridgeEnvironment bridge;
  // A new bridge for the core slot (default: an EngineCoreBridge).
  std::function<std::shared_ptr<CoreBridge>()> makeBridge;
  UplinkMonitorFactory uplinkMonitor;  // none: no monitoring
  kit::PhysicalUplinkDetector::Source uplinkSource = kit::PhysicalUplinkDetector::system();
  std::vector<std::string> tunnelInterfaces;  // never a physical uplink
  std::vector<kit::WorkScheduler::Duration> recoveryDelays = kit::NetworkRecoveryCoordinator::defaultDelays();
  kit::WorkScheduler::Duration recoveryDebounce = std::chrono::milliseconds(1500);
  kit::WorkScheduler::Duration pathDebounce = std::chrono::milliseconds(150);
  std::shared_ptr<kit::WorkScheduler> recoveryQueue;  // none: a serial queue
  std::shared_ptr<kit::WorkScheduler> pathQueue;      // none: a serial queue
  DataPlaneSampler::Readings samplerReadings = DataPlaneSampler::process_readings();
  std::function<void(bool)> setReasserting;
  // The tunnel ends on the provider's own decision (the engine died, a
  // reload could not bring up a new engine).
  std::function<void(kit::Error)> cancelTunnel;
};

// The packet tunnel: starts the engine through its bridge from a launch
// snapshot and the provider configuration, applies the tunnel's network
// settings, serves the application's messages, reloads profiles, recovers
// from network changes and stops.
class PacketTunnelProvider : public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  using StartCompletion = std::function<void(std::optional<kit::Error>)>;
  using MessageCompletion = std::function<void(std::optional<kit::Bytes>)>;

  static std::shared_ptr<PacketTunnelProvider> make(ProviderEnvironment environment);
  ~PacketTunnelProvider();

  // `providerConfiguration`: the saved "CVPC" bytes, none when the
  // configuration carries none.
  void startTunnel(const std::optional<kit::StartOptions>& options, std::optional<kit::Bytes> providerConfiguration,
                   StartCompletion completion);
  void stopTunnel(std::uint32_t reason, std::function<void()> completion);
  void sleep(std::function<void()> completion);
  void wake();
  // A message without a completion is ignored.
  void handleAppMessage(kit::Bytes message, MessageCompletion completion);

  std::shared_ptr<CoreBridge> core();
  kit::ProviderDiagnosticAccumulator& diagnostics() { return diagnostics_; }
  std::shared_ptr<kit::NetworkRecoveryCoordinator> recovery() const { return recovery_; }
  // Runs the uplink check now (what the debounce leads to).
  void check_uplink(const std::string& reason);

 private:
  template <typename T, typename... Args>
  friend std::shared_ptr<T> kit::make_then_init(Args&&... args);
  explicit PacketTunnelProvider(ProviderEnvironment environment);
  void init();

  struct StartContext;
  void core_started(const std::shared_ptr<StartContext>& context, std::optional<kit::Error> error);
  void settings_applied(const std::shared_ptr<StartContext>& context, std::optional<kit::Error> error);
  void fail_start(const std::shared_ptr<StartContext>& context, kit::Error error);
  std::optional<EngineLifecycleGate::StopHandle> stop_core();
  void schedule_join(std::optional<EngineLifecycleGate::StopHandle> handle);
  void watch_engine(const std::shared_ptr<CoreBridge>& bridge);

  kit::ProxySelectionProviderResponse serve(const kit::ProxySelectionProviderRequest& request);
  void reply(kit::ProxySelectionProviderResponse response, const MessageCompletion& completion);
  void handleReloadProfile(const kit::Bytes& payload, const MessageCompletion& completion);

  void start_uplink_monitoring();
  void stop_uplink_monitoring();
  void apply_engine_log_level();
  void recovery_perform(const std::string& reason, std::uint32_t attempt);
  bool recovery_verify();
  void recovery_observe(const kit::NetworkRecoveryEvent& event);
  void clear_reset_memory();
  bool stopping() const {
    std::lock_guard lock(uplink_lock_);
    return provider_stopping_;
  }

  ProviderEnvironment env_;
  kit::Logger log_ = kit::AppLog::logger(kit::LogCategory::tunnelRuntime);

  std::mutex core_lock_;
  std::shared_ptr<CoreBridge> core_;
  kit::ProviderDiagnosticAccumulator diagnostics_;

  mutable std::mutex uplink_lock_;
  bool provider_stopping_ = false;
  bool reset_succeeded_ = false;
  std::optional<std::uint32_t> last_reset_interface_;
  std::optional<std::string> last_reset_signature_;
  kit::RoutingMode recovery_routing_mode_ = kit::RoutingMode::rule;
  std::optional<kit::Bytes> launch_fake_ip_cache_key_;
  std::optional<kit::DiagnosticLogLevel> launch_diagnostic_log_level_;
  std::optional<kit::Bytes> provider_configuration_;

  std::shared_ptr<kit::UplinkChangeWatcher> uplink_watcher_;

  std::shared_ptr<DataPlaneSampler> sampler_;
  std::shared_ptr<kit::NetworkRecoveryCoordinator> recovery_;
  std::shared_ptr<kit::WorkScheduler> path_queue_;
  std::shared_ptr<kit::WorkScheduler> recovery_queue_;
  // Last: their threads end before the fields above go.
  std::unique_ptr<kit::SerialQueue> message_queue_;
  std::unique_ptr<kit::ConcurrentQueue> probe_queue_;
};

// Failure codes of the provider's answers for an error.
kit::ProxySelectionProviderFailure failure_code(const kit::Error& error);

}  // namespace corvane::tunnel

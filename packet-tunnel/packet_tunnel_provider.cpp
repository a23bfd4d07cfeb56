/*
 * Runs the tunnel's life cycle: a launch snapshot and the saved configuration are decoded, an
 * engine is started behind a bridge, the network settings follow, and then uplink monitoring and
 * sampling begin. Application messages are decoded, queued, served through the current bridge and
 * encoded back. A reload swaps the bridge in the core slot, so code fetches it through core()
 * rather than storing it. Uplink changes lead to recovery runs, which reset the engine's network
 * state and probe it. core_lock_ guards the slot; uplink_lock_ guards the stop flag, the reset
 * memory and the launch values that a reload reuses.
 */
#include "packet-tunnel/packet_tunnel_provider.h"

#include "kit/codecs/diagnostic_log.h"
#include "kit/codecs/engine_log.h"
#include "kit/codecs/provider_configuration.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_launch_snapshot.h"
#include "kit/stores/active_profile_store.h"
#include "kit/stores/routing_resource_store.h"
#include "kit/stores/runtime_policy_stores.h"
#include "packet-tunnel/bridge_errors.h"

namespace corvane::tunnel {
namespace {

using Failure = kit::ProxySelectionProviderFailure;
using Response = kit::ProxySelectionProviderResponse;
using Request = kit::ProxySelectionProviderRequest;
using Sel = PacketTunnelSelectorError;

// The log form of an error: code malformed with description bad header becomes malformed("bad
// header").
std::string describe(const kit::Error& e) { return e.code + "(\"" + e.description + "\")"; }

// Start and reload both build their configuration here, so a reload keeps the same MTU and
// addresses and varies only in mode, proxy settings and IPv6. The IPv6 address is filled in even
// when IPv6 is off; ipv6Enabled carries the choice. The result is unchecked, so callers go on to
// validated().
kit::TunnelConfiguration tunnel_configuration(kit::RoutingMode mode, const kit::LocalProxySettings& local, bool ipv6) {
  kit::TunnelConfiguration c;
  c.routingMode = mode;
  c.mtu = 1500;
  c.ipv4Address = "198.18.0.1";
  c.ipv4PrefixLength = 16;  // 255.255.0.0
  c.ipv6Address = "fd00:a37e:0:1::1";
  c.ipv6PrefixLength = 64;
  c.ipv6Enabled = ipv6;
  c.localProxySettings = local;
  return c;
}

// The view borrows the bytes, so the optional must outlive it: pass a named one, not a temporary.
// Absent bytes become an empty view, which leaves the decoder to decide what a missing
// configuration means.
kit::ByteView config_view(const std::optional<kit::Bytes>& bytes) {
  return bytes ? kit::ByteView(*bytes) : kit::ByteView();
}

}  // namespace

// Request codes are matched by their text first, then the error is looked up as a selector error;
// what is neither becomes internalFailure. A timedOut selector error, for example, reaches the
// application as unavailable.
kit::ProxySelectionProviderFailure failure_code(const kit::Error& error) {
  if (error.code == "malformed" || error.code == "invalidRequest") return Failure::invalidRequest;
  auto kind = selector_error_kind(error);
  if (!kind) return Failure::internalFailure;
  switch (*kind) {
    case Sel::invalidName: return Failure::invalidRequest;
    case Sel::unavailable:
    case Sel::timedOut: return Failure::unavailable;
    case Sel::rejected:
    case Sel::selectionNotApplied: return Failure::rejected;
    // A busy engine shares its code with oversized or invalid results, so the application cannot
    // tell these apart from the answer alone.
    case Sel::busy:
    case Sel::responseTooLarge:
    case Sel::invalidSnapshot:
    case Sel::invalidLatency: return Failure::limitExceeded;
    case Sel::internalFailure: return Failure::internalFailure;
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new kind is added without a mapping.
  return Failure::internalFailure;
}

// State of one start, shared by its callbacks. They own it rather than the provider, so the host's
// completion can still be answered after the provider is gone.
struct PacketTunnelProvider::StartContext {
  StartCompletion handler;
  std::mutex lock;
  // Filled before the bridge is started and read once the engine is up. The lock above covers the
  // handler, not these two fields.
  kit::TunnelConfiguration configuration;
  kit::BypassNetworkSettingsPlan bypass;

  // Answers once: the handler is swapped out under the lock, so a second call finds it empty and
  // does nothing. It runs after the lock is released, so a handler that comes back here cannot
  // deadlock.
  void complete(std::optional<kit::Error> error) {
    StartCompletion h;
    {
      std::lock_guard l(lock);
      h = std::exchange(handler, nullptr);
    }
    if (h) h(std::move(error));
  }
};

// Construction has two phases because init() needs weak_from_this(), which yields nothing until a
// shared_ptr owns the object.
std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::make(ProviderEnvironment environment) {
  return kit::make_then_init<PacketTunnelProvider>(std::move(environment));
}

// Sets up what needs no reference to the provider itself: log sink, queues and the default bridge
// factory. Queues given by the environment take precedence over the serial ones made here.
PacketTunnelProvider::PacketTunnelProvider(ProviderEnvironment environment)
    : env_(std::move(environment)),
      diagnostics_(kit::now_date(), "packetTunnel"),
      message_queue_(std::make_unique<kit::SerialQueue>("com.corvane.packet-provider.messages")),
      probe_queue_(std::make_unique<kit::ConcurrentQueue>("com.corvane.packet-provider.probes")) {
  env_.bridge.engine.set_log_sink(&kit::engine_log_sink, nullptr);
  apply_engine_log_level();
  path_queue_ = env_.pathQueue ? env_.pathQueue : std::make_shared<kit::SerialQueue>("com.corvane.packet-provider.path");
  recovery_queue_ =
      env_.recoveryQueue ? env_.recoveryQueue : std::make_shared<kit::SerialQueue>("com.corvane.network-recovery");
  if (!env_.makeBridge) {
    // The factory captures copies of the flow and the bridge environment instead of this, so it
    // does not depend on the provider's address or lifetime.
    auto flow = env_.flow;
    auto bridge = env_.bridge;
    env_.makeBridge = [flow, bridge] { return EngineCoreBridge::make(flow, bridge); };
  }
}

// Builds the three helpers that call back into the provider. They get a weak reference, because
// the provider owns them and a strong one would form a cycle that keeps it alive.
void PacketTunnelProvider::init() {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  // The bridge is looked up on each call, so the sampler follows a reload to the new engine. It
  // gets null once the provider is gone.
  sampler_ = DataPlaneSampler::make(
      [weak]() -> std::shared_ptr<CoreBridge> {
        auto self = weak.lock();
        return self ? self->core() : nullptr;
      },
      env_.samplerReadings);
  uplink_watcher_ = kit::UplinkChangeWatcher::makeFor(
      weak, {env_.uplinkMonitor, env_.uplinkSource, env_.tunnelInterfaces, env_.pathDebounce}, path_queue_, log_,
      &PacketTunnelProvider::stopping, &PacketTunnelProvider::recovery);
  recovery_ = kit::NetworkRecoveryCoordinator::makeFor(weak, env_.recoveryDelays, env_.recoveryDebounce,
                                                       recovery_queue_, &PacketTunnelProvider::recovery_perform,
                                                       &PacketTunnelProvider::recovery_verify, &PacketTunnelProvider::recovery_observe);
}

// The engine logs what the provider's diagnostic level records (nothing
// without a diagnostic log), whatever the profile's own level says.
void PacketTunnelProvider::apply_engine_log_level() {
  env_.bridge.engine.set_host_log_level(kit::current_engine_log_threshold());
}

// Stops the engine if stopTunnel has not done so. The stop flag decides: after stopTunnel it is
// already set, and the core is not stopped a second time.
PacketTunnelProvider::~PacketTunnelProvider() {
  stop_uplink_monitoring();
  bool stop = false;
  {
    std::lock_guard lock(uplink_lock_);
    if (!provider_stopping_) provider_stopping_ = stop = true;
  }
  // Reads core_ directly, since core() would create a bridge just to stop it when none was ever
  // made.
  if (stop && core_) {
    if (auto handle = core_->stopCore()) env_.bridge.gate->scheduleJoin(std::move(*handle));
  }
}

// Creates the bridge on first use. The factory runs under the lock so that two threads cannot fill
// the slot with different bridges; it must therefore not call core() itself. The returned pointer
// keeps a bridge alive for its caller even if a reload replaces it meanwhile.
std::shared_ptr<CoreBridge> PacketTunnelProvider::core() {
  std::lock_guard lock(core_lock_);
  if (!core_) core_ = env_.makeBridge();
  return core_;
}

// Hands back what is left to join instead of waiting for it, so callers can answer the host first
// and pass the handle to schedule_join afterwards.
std::optional<EngineLifecycleGate::StopHandle> PacketTunnelProvider::stop_core() { return core()->stopCore(); }

void PacketTunnelProvider::schedule_join(std::optional<EngineLifecycleGate::StopHandle> handle) {
  if (handle) env_.bridge.gate->scheduleJoin(std::move(*handle));
}

// ---------------------------------------------------------------------------
// Start, stop, sleep, wake

void PacketTunnelProvider::startTunnel(const std::optional<kit::StartOptions>& options,
                                       std::optional<kit::Bytes> providerConfiguration, StartCompletion completion) {
  {
    // Clearing the flag lets a provider that was stopped start again; while it is set, recovery
    // attempts, reloads and unexpected-stop reports are turned away. The raw configuration bytes
    // are kept because a reload reads mode, proxy settings and IPv6 from them again.
    std::lock_guard lock(uplink_lock_);
    provider_stopping_ = false;
    provider_configuration_ = providerConfiguration;
  }
  log_.info("stage=startTunnel requested");
  auto context = std::make_shared<StartContext>();
  context->handler = std::move(completion);

  // Wrapped in a lambda so that a failing step can leave early with its error and end in the
  // single fail_start below. Capturing by reference is fine as it runs right here; the callback
  // given to the bridge captures by value because it can run later.
  auto attempt = [&]() -> kit::Result<void> {
    log_.info("stage=decodeLaunchSnapshot begin");
    KIT_TRY(auto snapshot, kit::ProviderLaunchSnapshotCodec::decodeStart(options));
    // The override comes first, since apply_engine_log_level reads the current threshold and would
    // otherwise pass on the previous one.
    kit::DiagnosticLogCenter::overrideCurrentLevel(snapshot.diagnosticLogLevel);
    apply_engine_log_level();
    {
      std::lock_guard lock(uplink_lock_);
      launch_fake_ip_cache_key_ = snapshot.fakeIPCacheKey;
      launch_diagnostic_log_level_ = snapshot.diagnosticLogLevel;
    }
    log_.info("stage=decodeLaunchSnapshot success selections=" + std::to_string(snapshot.savedSelections.size()) +
              " resources=" + std::to_string(snapshot.routingResources.size()));

    log_.info("stage=decodeProviderConfiguration begin");
    KIT_TRY(auto mode, kit::TunnelProviderConfigurationCodec::routingMode(config_view(providerConfiguration)));
    {
      std::lock_guard lock(uplink_lock_);
      // Recovery picks its probe groups by this mode. A routing-mode message or a reload replaces
      // it later.
      recovery_routing_mode_ = mode;
    }
    KIT_TRY(auto local, kit::TunnelProviderConfigurationCodec::localProxySettings(config_view(providerConfiguration)));
    KIT_TRY(auto ipv6, kit::TunnelProviderConfigurationCodec::ipv6Enabled(config_view(providerConfiguration)));
    KIT_TRY(auto configuration, tunnel_configuration(mode, local, ipv6).validated());
    log_.info("stage=decodeProviderConfiguration success routing=" + std::string(kit::routing_mode_name(mode)) +
              " localProxyEnabled=" + (local.loopbackProxyEnabled ? "true" : "false") +
              " ipv6Enabled=" + (ipv6 ? "true" : "false"));

    log_.info("stage=loadBypassPolicy begin source=launchSnapshot");
    KIT_TRY(auto bypass, kit::BypassNetworkSettingsPlan::make(snapshot.bypassPolicy));
    log_.info("stage=loadBypassPolicy success");
    // Must be set before the bridge starts, because core_started reads both from the start
    // callback without taking the context's lock.
    context->configuration = configuration;
    context->bypass = bypass;

    log_.info("stage=startCore begin");
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    auto bridge = core();
    // A start can fail in two ways: through the returned result, handled after the lambda, or
    // through the error given to this callback, handled in core_started. Both end in fail_start,
    // and the one-shot context keeps the host from being answered twice.
    KIT_TRY_VOID(bridge->start(configuration, snapshot, [weak, context](std::optional<kit::Error> error) {
      auto self = weak.lock();
      if (!self) {
        kit::AppLog::logger(kit::LogCategory::tunnelRuntime).error("stage=startCore failed reason=providerUnavailable");
        context->complete(packet_tunnel_error(PacketTunnelError::coreUnavailable));
        return;
      }
      self->core_started(context, std::move(error));
    }));
    // Watched only once the start has been accepted; a refused start is reported through
    // fail_start instead.
    watch_engine(bridge);
    log_.info("stage=startCore submitted");
    return kit::ok();
  };
  auto started = attempt();
  if (!started.ok()) {
    log_.error("stage=startTunnel failed error=" + describe(started.error()));
    fail_start(context, started.error());
  }
}

// The order matters: stop the engine, answer the host, then schedule the join, so that the host
// does not wait for the engine to wind down. It also serves failures before the engine start, such
// as a snapshot that does not decode.
void PacketTunnelProvider::fail_start(const std::shared_ptr<StartContext>& context, kit::Error error) {
  diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::coreStartFailure);
  auto handle = stop_core();
  context->complete(std::move(error));
  schedule_join(std::move(handle));
}

// Reports an engine that ends by itself to the host, which then cancels the tunnel. The handler
// holds the bridge weakly because it is handed to that same bridge; a strong reference could keep
// the bridge alive through its own handler.
void PacketTunnelProvider::watch_engine(const std::shared_ptr<CoreBridge>& bridge) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  std::weak_ptr<CoreBridge> weak_bridge = bridge;
  bridge->setUnexpectedStopHandler([weak, weak_bridge](kit::Error error) {
    auto self = weak.lock();
    if (!self || self->stopping()) return;
    {
      // The lock covers just the comparison and is released before cancelTunnel, so a host that
      // reacts by calling back into the provider does not meet a held lock.
      std::lock_guard lock(self->core_lock_);
      if (self->core_ != weak_bridge.lock()) return;  // an old engine of a reload
    }
    self->log_.error("stage=engine stoppedUnexpectedly error=" + describe(error));
    if (self->env_.cancelTunnel) self->env_.cancelTunnel(std::move(error));
  });
}

// Second stage of a start. The system's settings are applied only after the engine is up, so that
// traffic is not directed into a tunnel with nothing behind it.
void PacketTunnelProvider::core_started(const std::shared_ptr<StartContext>& context, std::optional<kit::Error> error) {
  if (error) {
    log_.error("stage=startCore failed error=" + describe(*error));
    fail_start(context, *error);
    return;
  }
  log_.info("stage=startCore success");
  log_.info("stage=makeNetworkSettings begin");
  auto settings =
      TunnelNetworkSettings::from(kit::PacketTunnelNetworkSettingsPlan::make(context->configuration, context->bypass));
  log_.info("stage=makeNetworkSettings success");
  log_.info("stage=installNetworkSettings begin");
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  env_.settings->apply(settings, [weak, context](std::optional<kit::Error> error) {
    auto self = weak.lock();
    if (!self) {
      context->complete(std::move(error));
      return;
    }
    self->settings_applied(context, std::move(error));
  });
}

void PacketTunnelProvider::settings_applied(const std::shared_ptr<StartContext>& context,
                                            std::optional<kit::Error> error) {
  // Monitoring and sampling begin before the host hears of success, and not at all when the
  // settings fail, so the failure path has only the engine to undo.
  if (!error) {
    log_.info("stage=installNetworkSettings success");
    start_uplink_monitoring();
    sampler_->start();
    context->complete(std::nullopt);
    return;
  }
  log_.error("stage=installNetworkSettings failed error=" + describe(*error));
  diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::networkSettingsFailure);
  // Same order as in fail_start, but counted above as a settings failure rather than a core start
  // failure.
  auto handle = stop_core();
  context->complete(std::move(error));
  schedule_join(std::move(handle));
}

// Shuts down from the outside in: the watcher and sampler first, then the flag, then any recovery
// run, then the engine. The flag is set before the cancel so that an attempt which begins late
// returns at once in recovery_perform, and before the engine stops so that watch_engine's handler
// does not report a wanted stop as unexpected.
void PacketTunnelProvider::stopTunnel(std::uint32_t reason, std::function<void()> completion) {
  log_.info("stage=stopTunnel requested reason=" + std::to_string(reason));
  stop_uplink_monitoring();
  sampler_->stop();
  {
    std::lock_guard lock(uplink_lock_);
    provider_stopping_ = true;
  }
  recovery_->cancel("stopTunnel");
  auto handle = stop_core();
  log_.info("stage=stopTunnel complete");
  if (completion) completion();
  schedule_join(std::move(handle));
}

// Ends a running recovery but leaves the engine up; wake() triggers a new run.
void PacketTunnelProvider::sleep(std::function<void()> completion) {
  log_.info("stage=sleep requested");
  recovery_->cancel("sleep");
  if (completion) completion();
}

// The reset memory goes first. Otherwise a device that wakes on the same interface with the same
// path signature could look already handled, and recovery_perform would skip the reset.
void PacketTunnelProvider::wake() {
  log_.info("stage=wake requested");
  clear_reset_memory();
  recovery_->trigger("wake", true);
}

// Clears the three fields together under one lock, so no reader sees an old interface next to a
// new result. Until the next successful reset, recovery_verify reports false.
void PacketTunnelProvider::clear_reset_memory() {
  std::lock_guard lock(uplink_lock_);
  last_reset_interface_.reset();
  last_reset_signature_.reset();
  reset_succeeded_ = false;
}

// ---------------------------------------------------------------------------
// Messages

void PacketTunnelProvider::handleAppMessage(kit::Bytes message, MessageCompletion completion) {
  if (!completion) return;
  // Copies of a std::function would each carry their own handler, so the handler and its mutex are
  // shared through pointers. Whichever copy is called first answers and the rest do nothing, which
  // matters for a reload, whose completion travels through several callbacks.
  auto once = std::make_shared<MessageCompletion>(std::move(completion));
  auto lock = std::make_shared<std::mutex>();
  MessageCompletion complete = [once, lock](std::optional<kit::Bytes> bytes) {
    MessageCompletion h;
    {
      std::lock_guard l(*lock);
      h = std::exchange(*once, nullptr);
    }
    if (h) h(std::move(bytes));
  };
  // Decoding happens on the caller's thread, so a message that cannot be read is answered at once
  // and takes no place in a queue.
  auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(message);
  if (!request.ok()) {
    auto bytes = kit::ProxySelectionProviderMessageCodec::encode(Response::failure(Failure::invalidRequest));
    complete(bytes.ok() ? std::optional<kit::Bytes>(std::move(*bytes)) : std::nullopt);
    return;
  }
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  auto work = [weak, request = std::move(*request), complete] {
    auto self = weak.lock();
    if (!self) {
      complete(std::nullopt);
      return;
    }
    // A reload finishes in engine callbacks, so it takes the completion along and replies itself.
    // The other requests yield their response directly from serve().
    if (auto* reload = std::get_if<Request::ReloadProfile>(&request.kind)) {
      self->handleReloadProfile(reload->payload, complete);
      return;
    }
    self->reply(self->serve(request), complete);
  };
  // Requests of the probe class run concurrently and do not hold up the serial queue, where the
  // others are handled one after another.
  if (kit::provider_message_class(*request) == kit::ProviderMessageClass::probe) probe_queue_->post(std::move(work));
  else message_queue_->post(std::move(work));
}

// Counts the response before encoding it, so one that was served but does not encode shows up in
// both the served count and the encoding counter.
void PacketTunnelProvider::reply(Response response, const MessageCompletion& completion) {
  if (auto* f = std::get_if<Response::Failure>(&response.kind)) diagnostics_.record(f->code);
  else diagnostics_.recordServed();
  auto bytes = kit::ProxySelectionProviderMessageCodec::encode(response);
  if (!bytes.ok()) {
    diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::responseEncoding);
    // A response that cannot be encoded is replaced by a plain failure, so the application still
    // gets an answer. If even that fails, the completion receives nothing.
    bytes = kit::ProxySelectionProviderMessageCodec::encode(Response::failure(Failure::limitExceeded));
  }
  completion(bytes.ok() ? std::optional<kit::Bytes>(std::move(*bytes)) : std::nullopt);
}

// Takes the bridge once, so a request ends on the engine it began with even if a reload fills the
// slot meanwhile. It can run on several threads at once, hence the locks around the provider's own
// fields.
Response PacketTunnelProvider::serve(const Request& request) {
  auto bridge = core();
  auto failed = [](const kit::Error& e) { return Response::failure(failure_code(e)); };
  return std::visit(
      [&](const auto& r) -> Response {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Request::Snapshot>) {
          auto s = bridge->selectorSnapshot(r.group);
          return s.ok() ? Response{Response::SelectionState{*s}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::Select>) {
          auto s = bridge->selectProxy(r.group, r.member);
          return s.ok() ? Response{Response::SelectionState{*s}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::Latency>) {
          auto s = bridge->testLatency(r.group, r.url, r.timeoutMilliseconds);
          return s.ok() ? Response{Response::LatencyState{*s}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::ActiveLatency>) {
          auto s = bridge->testActiveLatency(r.group, r.url, r.timeoutMilliseconds);
          return s.ok() ? Response{Response::LatencyState{*s}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::Telemetry>) {
          auto s = bridge->telemetrySnapshot(r.maximumConnections);
          return s.ok() ? Response{Response::Telemetry{std::move(*s)}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::SetRoutingMode>) {
          // The mode is remembered only after the engine has accepted it, so a refused change does
          // not make recovery probe the groups of a mode that is not in force.
          auto s = bridge->setRoutingMode(r.mode);
          if (!s.ok()) return failed(s.error());
          std::lock_guard lock(uplink_lock_);
          recovery_routing_mode_ = r.mode;
          return Response{Response::RoutingModeApplied{r.mode}};
        } else if constexpr (std::is_same_v<T, Request::CloseConnections>) {
          auto s = bridge->closeConnections(r.request);
          return s.ok() ? Response::closed(*s) : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::RecentLog>) {
          // Converts kilobytes to bytes, 64 becoming 65536. The count is widened to size_t first
          // so that the multiplication is done in that type.
          auto data = kit::DiagnosticLogCenter::currentRecentLog(std::size_t{r.maximumKilobytes} * 1024);
          return data.ok() ? Response{Response::RecentLog{std::move(*data)}} : failed(data.error());
        } else if constexpr (std::is_same_v<T, Request::SetDiagnosticLogLevel>) {
          kit::DiagnosticLogCenter::overrideCurrentLevel(r.level);
          apply_engine_log_level();
          {
            // Kept so that the next reload carries on with this level instead of the one the
            // tunnel was launched with.
            std::lock_guard lock(uplink_lock_);
            launch_diagnostic_log_level_ = r.level;
          }
          log_.info("stage=appMessage setDiagnosticLogLevel level=" + std::to_string(static_cast<int>(r.level)));
          return Response{Response::LogLevelApplied{}};
        } else if constexpr (std::is_same_v<T, Request::Diagnostics>) {
          // The provider's own counters are always included. The data-plane part is read under the
          // bridge's control lock and stays empty if the bridge cannot supply it, so the request
          // succeeds either way.
          Response::Diagnostics d{diagnostics_.snapshot(), std::nullopt};
          std::lock_guard lock(bridge->controlLock());
          if (auto data = bridge->diagnosticsSnapshot(); data.ok()) d.dataPlane = *data;
          return Response{std::move(d)};
        } else if constexpr (std::is_same_v<T, Request::ResetNetwork>) {
          log_.info("stage=appMessage resetNetwork requested");
          // Forgetting the last reset lets the recovery run reset the engine even on an unchanged
          // uplink. The answer means accepted, not finished, as the run goes on in the
          // coordinator.
          clear_reset_memory();
          recovery_->trigger("appMessage", true);
          return Response{Response::NetworkResetAccepted{}};
        } else {
          // A profile reload would land here; handleAppMessage takes it out before serve() is
          // called.
          return Response::failure(Failure::internalFailure);
        }
      },
      request.kind);
}

// Prepares everything the new engine needs while the old one still runs, so a bad profile or
// configuration costs only a failure reply and the running engine is left alone. After that come
// the stop, the swap of the core slot, the new start and the new network settings, with the reply
// sent from the last callback.
void PacketTunnelProvider::handleReloadProfile(const kit::Bytes& payload, const MessageCompletion& completion) {
  log_.info("stage=handleReloadProfile requested bytes=" + std::to_string(payload.size()));
  if (stopping()) {
    log_.error("stage=handleReloadProfile rejected providerStopping");
    reply(Response::failure(Failure::unavailable), completion);
    return;
  }
  struct Prepared {
    kit::ProviderLaunchSnapshot snapshot;
    kit::TunnelConfiguration configuration;
    kit::BypassNetworkSettingsPlan bypass;
  };
  auto prepare = [&]() -> kit::Result<Prepared> {
    if (!env_.bridge.applicationGroup)
      return kit::make_error("appGroupUnavailable", "No application-group root is configured.");
    KIT_TRY(auto root, env_.bridge.applicationGroup());
    std::optional<kit::Bytes> cache_key;
    std::optional<kit::DiagnosticLogLevel> level;
    std::optional<kit::Bytes> provider_configuration;
    kit::RoutingMode current_mode;
    {
      // Copies the shared values in one go, so they belong together and the lock is not held while
      // the profile is loaded and decoded.
      std::lock_guard lock(uplink_lock_);
      cache_key = launch_fake_ip_cache_key_;
      level = launch_diagnostic_log_level_;
      provider_configuration = provider_configuration_;
      current_mode = recovery_routing_mode_;
    }
    log_.info(payload.empty() ? "stage=handleReloadProfile loading active profile from store"
                              : "stage=handleReloadProfile decoding payload from message");
    // An empty payload means the active profile from the store. The mode passed in comes from the
    // saved configuration; the mode recovery uses stands in when those bytes yield none.
    KIT_TRY(auto s, kit::reload_launch_snapshot(
                        root, payload,
                        kit::TunnelProviderConfigurationCodec::routingMode(config_view(provider_configuration))
                            .value_or(current_mode)));
    // The launch's cache key and the level last set replace whatever the snapshot brought.
    // Validation comes after, so it checks the values that will really be used.
    s.fakeIPCacheKey = cache_key;
    s.diagnosticLogLevel = level;
    KIT_TRY_VOID(s.validate());
    {
      std::lock_guard lock(uplink_lock_);
      recovery_routing_mode_ = s.routingMode;
    }
    // More lenient than startTunnel, which fails on unreadable settings: here they fall back to
    // the default proxy settings and to IPv6 off.
    auto local = kit::TunnelProviderConfigurationCodec::localProxySettings(config_view(provider_configuration))
                     .value_or(kit::LocalProxySettings::defaults());
    auto ipv6 = kit::TunnelProviderConfigurationCodec::ipv6Enabled(config_view(provider_configuration)).value_or(false);
    KIT_TRY(auto configuration, tunnel_configuration(s.routingMode, local, ipv6).validated());
    KIT_TRY(auto bypass, kit::BypassNetworkSettingsPlan::make(s.bypassPolicy));
    return Prepared{std::move(s), std::move(configuration), std::move(bypass)};
  };
  auto prepared = prepare();
  if (!prepared.ok()) {
    log_.error("stage=handleReloadProfile failed error=" + describe(prepared.error()));
    diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::reloadFailure);
    reply(Response::failure(Failure::internalFailure), completion);
    return;
  }

  log_.info("stage=handleReloadProfile stopping current core");
  // From here on there is no way back to the old engine, which is why all checks that can fail
  // without one come earlier. The handle is kept until the end of the method.
  auto old_handle = stop_core();

  // The replacement core. A replacement that does not come up ends the
  // tunnel: the old engine is already gone, and a tunnel without an engine
  // would drop every packet while it claims to be connected.
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  auto give_up = [weak](const kit::Error& error) {
    if (auto self = weak.lock())
      if (self->env_.cancelTunnel) self->env_.cancelTunnel(error);
  };
  log_.info("stage=handleReloadProfile starting replacement core");
  // Calls the factory directly, because core() would return the old bridge. The slot is filled
  // before the start so that messages served from now on reach the new bridge, and a late stop
  // report from the old one no longer matches the slot.
  auto bridge = env_.makeBridge();
  {
    std::lock_guard lock(core_lock_);
    core_ = bridge;
  }
  // Copied for the callback, which can run after this method has returned and prepared is gone.
  auto configuration = prepared->configuration;
  auto bypass = prepared->bypass;
  auto started = bridge->start(
      prepared->configuration, prepared->snapshot,
      [weak, completion, configuration, bypass, give_up](std::optional<kit::Error> error) {
        auto self = weak.lock();
        // reply() needs the provider for its counters, so without one the failure is encoded
        // directly.
        if (!self) {
          completion(kit::ProxySelectionProviderMessageCodec::encode(Response::failure(Failure::unavailable)).value());
          return;
        }
        if (error) {
          self->log_.error("stage=handleReloadProfile coreStartFailed error=" + describe(*error));
          self->diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::coreStartFailure);
          self->reply(Response::failure(Failure::internalFailure), completion);
          give_up(*error);
          return;
        }
        self->log_.info("stage=handleReloadProfile updating network settings");
        auto settings = TunnelNetworkSettings::from(kit::PacketTunnelNetworkSettingsPlan::make(configuration, bypass));
        self->env_.settings->apply(settings, [weak, completion](std::optional<kit::Error> error) {
          auto self = weak.lock();
          if (!self) {
            completion(kit::ProxySelectionProviderMessageCodec::encode(Response::failure(Failure::unavailable)).value());
            return;
          }
          if (error) {
            self->log_.error("stage=handleReloadProfile setSettingsFailed error=" + describe(*error));
            self->diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::networkSettingsFailure);
            self->reply(Response::failure(Failure::internalFailure), completion);
            return;
          }
          self->log_.info("stage=handleReloadProfile success");
          self->reply(Response{Response::ProfileReloaded{}}, completion);
        });
      });
  // Handles a start refused at once just like one that fails in the callback: count it, reply,
  // then end the tunnel. Replying first lets the application learn the outcome before the tunnel
  // goes down.
  if (!started.ok()) {
    log_.error("stage=handleReloadProfile newCoreStartException error=" + describe(started.error()));
    diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::coreStartFailure);
    reply(Response::failure(Failure::internalFailure), completion);
    give_up(started.error());
  } else {
    // The unexpected-stop handler belongs to a single bridge, so the replacement needs its own.
    watch_engine(bridge);
  }
  schedule_join(std::move(old_handle));
}

// ---------------------------------------------------------------------------
// Network-change recovery

void PacketTunnelProvider::start_uplink_monitoring() { uplink_watcher_->start(); }

void PacketTunnelProvider::stop_uplink_monitoring() {
  // The destructor calls this too, and there is no watcher if init() did not get that far.
  if (uplink_watcher_) uplink_watcher_->stop();
}

void PacketTunnelProvider::check_uplink(const std::string& reason) { uplink_watcher_->check(reason); }

// Makes one recovery attempt and returns no result; recovery_verify learns the outcome from
// reset_succeeded_ and the remembered uplink.
void PacketTunnelProvider::recovery_perform(const std::string& reason, std::uint32_t attempt) {
  if (stopping()) return;
  auto uplink = kit::PhysicalUplinkDetector::currentPhysicalUplink(env_.uplinkSource, env_.tunnelInterfaces);
  if (!uplink) {
    {
      // Without an uplink there is nothing to bind to. Clearing the flag makes verification fail
      // and ensures a reset when an uplink appears, even if it is the same one as before.
      std::lock_guard lock(uplink_lock_);
      reset_succeeded_ = false;
    }
    log_.info("stage=networkRecovery waitingForPhysicalUplink attempt=" + std::to_string(attempt));
    return;
  }
  auto signature = kit::PhysicalUplinkDetector::pathSignature(env_.uplinkSource, uplink);
  {
    std::lock_guard lock(uplink_lock_);
    // An uplink that was already reset is not reset again. If attempt 1 reset index 4 but the
    // probe failed, attempt 2 on index 4 with the same signature returns here and leaves the
    // connections alone; a changed index or signature goes on to a reset.
    if (last_reset_interface_ == uplink->index && last_reset_signature_ == signature && reset_succeeded_) return;
    // Lowered before the engine call, so that a failed reset does not leave an earlier success
    // standing.
    reset_succeeded_ = false;
  }
  log_.info("stage=networkRecovery begin reason=" + reason + " attempt=" + std::to_string(attempt) +
            " interface=" + uplink->name + " index=" + std::to_string(uplink->index) + " signature=" + signature);
  // Called without uplink_lock_, so the stop flag and messages that need the lock do not wait for
  // the engine.
  auto reset = core()->resetNetworkState(uplink->index);
  if (reset.ok()) {
    {
      std::lock_guard lock(uplink_lock_);
      last_reset_interface_ = uplink->index;
      last_reset_signature_ = signature;
      reset_succeeded_ = true;
    }
    diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::networkRecovery);
    log_.info("stage=networkRecovery coreReset success");
  } else {
    log_.error("stage=networkRecovery coreReset failed reason=" + reason + " error=" + describe(reset.error()));
  }
}

// Tells whether the last reset really brought the network back. It needs a successful reset, an
// unchanged uplink and a working probe, checked from cheapest to slowest. The fields are copied
// first so that the probes run without the lock.
bool PacketTunnelProvider::recovery_verify() {
  std::optional<std::uint32_t> last_interface;
  std::optional<std::string> last_signature;
  kit::RoutingMode mode;
  {
    std::lock_guard lock(uplink_lock_);
    if (!reset_succeeded_ || provider_stopping_) return false;
    last_interface = last_reset_interface_;
    last_signature = last_reset_signature_;
    mode = recovery_routing_mode_;
  }
  auto uplink = kit::PhysicalUplinkDetector::currentPhysicalUplink(env_.uplinkSource, env_.tunnelInterfaces);
  // An uplink that moved since the reset makes the probe meaningless: after a reset on index 4,
  // finding index 7 counts as not recovered, and so does a different signature on the same index.
  if (!uplink || !last_interface || uplink->index != *last_interface) return false;
  if (kit::PhysicalUplinkDetector::pathSignature(env_.uplinkSource, uplink) != last_signature) return false;
  auto bridge = core();
  const bool healthy = kit::NetworkRecoveryHealthPolicy::isReachable(
      kit::NetworkRecoveryHealthPolicy::probeGroups(mode),
      [&](const std::string& group, const std::string& url) -> std::optional<bool> {
        // Each test is given 3000 milliseconds. The probe has three outcomes: no value when the
        // test could not be made, true when at least one result carries a delay, false when none
        // does.
        auto result = bridge->testActiveLatency(group, url, 3000);
        if (!result.ok()) return std::nullopt;
        for (const auto& r : result->results)
          if (r.delayMilliseconds) return true;
        return false;
      });
  log_.info(std::string("stage=recoveryHealthProbe healthy=") + (healthy ? "true" : "false"));
  return healthy;
}

// The first switch only logs; the second drives the host's reasserting flag, which is raised when
// a run starts and settled when it ends.
void PacketTunnelProvider::recovery_observe(const kit::NetworkRecoveryEvent& event) {
  using K = kit::NetworkRecoveryEvent::Kind;
  switch (event.kind) {
    case K::started: log_.info("stage=recoveryRun started reason=" + event.reason); break;
    case K::coalesced: log_.info("stage=recoveryRun coalesced reason=" + event.reason); break;
    case K::attemptFailed:
      log_.info("stage=recoveryRun attemptFailed reason=" + event.reason + " attempt=" + std::to_string(event.attempt));
      break;
    case K::recovered:
      log_.info("stage=recoveryRun recovered reason=" + event.reason + " attempt=" + std::to_string(event.attempt));
      break;
    case K::exhausted:
      log_.error("stage=recoveryRun exhausted reason=" + event.reason + " attempts=" + std::to_string(event.attempt));
      break;
    case K::cancelled: log_.info("stage=recoveryRun cancelled reason=" + event.reason); break;
  }
  auto set = [&](bool on) {
    if (env_.setReasserting) env_.setReasserting(on);
  };
  switch (event.kind) {
    case K::started:
      // Each run starts without memory of earlier resets, so its first attempt resets the engine
      // even on an uplink that was handled before.
      clear_reset_memory();
      set(true);
      break;
    case K::recovered:
    case K::cancelled: set(false); break;
    // Once attempts run out, the flag stays raised only if there is no physical uplink, as the
    // tunnel is then still waiting for a network. With an uplink present it is lowered although
    // the run did not succeed.
    case K::exhausted:
      set(!kit::PhysicalUplinkDetector::currentPhysicalUplink(env_.uplinkSource, env_.tunnelInterfaces).has_value());
      break;
    // Coalesced triggers and failed attempts do not end a run, so the flag keeps its state.
    default: break;
  }
}

}  // namespace corvane::tunnel

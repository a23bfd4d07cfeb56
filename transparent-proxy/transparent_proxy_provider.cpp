/*
 * Decides for each offered flow whether to leave it to the system, hand it to the engine or close
 * it, and keeps an engine running behind that decision through start, profile reload, network
 * change and stop. Flows and engine requests go through the lifecycle controller, which is given a
 * factory that builds a runtime and a step that installs the settings. The recipe (launch
 * snapshot, selections, routing mode) is what a runtime is built from; changes made at run time
 * are written back to it, so a rebuilt runtime keeps them. Callbacks hold the provider weakly and
 * must answer even when it is gone.
 */
#include "transparent-proxy/transparent_proxy_provider.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "kit/codecs/diagnostic_log.h"
#include "kit/codecs/engine_log.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_launch_snapshot.h"
#include "kit/core/profile_key_store.h"
#include "kit/stores/active_profile_store.h"
#include "kit/stores/routing_resource_store.h"
#include "kit/stores/runtime_policy_stores.h"
#include "skarn-ffi/include/skarn.h"

namespace corvane::transparent {
namespace {

// The engine logs what the provider's diagnostic level records (nothing
// without a diagnostic log), whatever the profile's own level says.
void apply_engine_log_level() { skarn_set_host_log_level_v1(kit::current_engine_log_threshold()); }

using Failure = kit::ProxySelectionProviderFailure;
using Response = kit::ProxySelectionProviderResponse;
using Request = kit::ProxySelectionProviderRequest;

constexpr std::uint64_t kMaximumFlowBytes = 536870912;
constexpr std::size_t kMaximumSessionCount = 4096;
// Limits of one UDP flow's staging, whichever is reached first: 256 datagrams, or 4194304 bytes (4
// MiB). Datagrams of 16 KiB would reach both at once.
constexpr std::size_t kUdpStagingDatagrams = 256;
constexpr std::size_t kUdpStagingBytes = 4194304;

// Gives the code with the quoted description, as in noLaunchSnapshot("No launch snapshot was
// given.").
std::string reflecting(const kit::Error& e) { return e.code + "(\"" + e.description + "\")"; }

const char* mode_word(kit::RoutingMode mode) {
  switch (mode) {
    case kit::RoutingMode::rule: return "rule";
    case kit::RoutingMode::global: return "global";
    default: return "direct";
  }
}

// None when the response cannot be encoded; the message's completion then gets no bytes.
std::optional<kit::Bytes> encoded(const Response& response) {
  auto bytes = kit::ProxySelectionProviderMessageCodec::encode(response);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

// Rounds up, so a started second counts whole: 3000 gives 3, 3001 gives 4, 0 gives 0. The result
// is 64 bits wide so that the deadline can multiply it without overflow.
std::uint64_t ceil_seconds(std::uint32_t milliseconds) {
  return std::uint64_t{milliseconds} / 1000 + (milliseconds % 1000 != 0 ? 1 : 0);
}

}  // namespace

// Maps an error to the code the app gets. Known error codes are matched first, then the engine's
// numeric status; a status outside the list, or an error without one, becomes internalFailure. An
// engine error with status 8, for example, is answered as rejected.
kit::ProxySelectionProviderFailure transparent_failure_code(const kit::Error& error) {
  if (error.code == "malformed" || error.code == "invalidRequest") return Failure::invalidRequest;
  if (error.code == "selectionNotApplied") return Failure::rejected;  // the selection error's first case
  if (error.code == "runtimeUnavailable") return Failure::unavailable;
  if (auto status = flow_core_error_status(error)) {
    switch (*status) {
      case 5: return Failure::unavailable;
      case 8:
      case 9: return Failure::rejected;
      case 7:
      case 10:
      case 11: return Failure::limitExceeded;
      default: return Failure::internalFailure;
    }
  }
  return Failure::internalFailure;
}

// One message: its one-shot completion, its watchdog and what it asked.
struct TransparentProxyProvider::PendingMessage {
  Request request;
  std::size_t bytes = 0;
  std::mutex lock;
  // Guarded by `lock`; empty once an answer has been given.
  MessageCompletion handler;
  // Guarded by `lock`; empty once the timer has fired or been cancelled.
  std::optional<kit::WorkScheduler::Token> timer;
  // Held by the message itself, so the timer can be cancelled without the provider.
  std::shared_ptr<kit::WorkScheduler> watchdog;

  // The work and the watchdog may both answer. The handler is taken out under the lock, so the
  // first caller wins and a later answer is dropped. It runs after the lock is released, so a
  // handler that comes back to this message cannot deadlock.
  void complete(std::optional<kit::Bytes> answer) {
    MessageCompletion h;
    {
      std::lock_guard l(lock);
      h = std::exchange(handler, nullptr);
    }
    if (h) h(std::move(answer));
  }
  // Takes the token out under the lock and cancels outside it, because the timer's own callback
  // takes the same lock. A second call finds no token and does nothing.
  void cancelTimer() {
    std::optional<kit::WorkScheduler::Token> t;
    {
      std::lock_guard l(lock);
      t = std::exchange(timer, std::nullopt);
    }
    if (t) watchdog->cancel(*t);
  }
};

// Construction has two steps because init() needs weak_from_this(), which yields nothing until a
// shared_ptr owns the object.
std::shared_ptr<TransparentProxyProvider> TransparentProxyProvider::make(TransparentProxyEnvironment environment) {
  return kit::make_then_init<TransparentProxyProvider>(std::move(environment));
}

TransparentProxyProvider::TransparentProxyProvider(TransparentProxyEnvironment environment)
    : env_(std::move(environment)),
      guard_(env_.identityGuard ? env_.identityGuard : std::make_shared<const SelfIdentityGuard>()),
      diagnostics_(kit::now_date(), "transparent"),
      message_queue_(std::make_unique<kit::SerialQueue>("com.corvane.desktop.transparent-proxy.provider-message")),
      probe_queue_(std::make_unique<kit::ConcurrentQueue>("com.corvane.desktop.transparent-proxy.probe-message")) {
  // Sink and level are set before this provider creates an engine, so the engine's creation is
  // already logged at the right level.
  skarn_set_log_sink_v1(&kit::engine_log_sink, nullptr);
  apply_engine_log_level();
  // A queue given in the environment is used in place of an own one, here and for the path and
  // watchdog queues below; it is then shared with whoever supplied it.
  recovery_queue_ =
      env_.recoveryQueue ? env_.recoveryQueue : std::make_shared<kit::SerialQueue>("com.corvane.network-recovery");
  path_queue_ =
      env_.pathQueue ? env_.pathQueue : std::make_shared<kit::SerialQueue>("com.corvane.desktop.transparent-proxy.path");
  watchdog_queue_ = env_.watchdogQueue ? env_.watchdogQueue
                                       : std::make_shared<kit::SerialQueue>("com.corvane.transparent-proxy.watchdog");
}

// Wires up the parts that call back into the provider. They get weak references, since the
// provider owns them and a strong one would keep it alive through a cycle.
void TransparentProxyProvider::init() {
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  controller_ = std::make_unique<TransparentProxyProviderLifecycleController>(
      guard_,
      [weak]() -> kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> {
        auto self = weak.lock();
        if (!self) return kit::make_error("providerUnavailable", "The provider is gone.");
        // The recipe is read when the factory runs, so selections and mode changed since the start
        // are included. After stopProxy there is none and the factory fails.
        auto r = self->recipe();
        if (!r) return kit::make_error("noLaunchSnapshot", "No launch snapshot was given.");
        return self->makeFlowRuntime(*r);
      },
      env_.appRules);
  uplink_watcher_ = kit::UplinkChangeWatcher::makeFor(weak, env_.uplink, path_queue_, log_,
                                                      &TransparentProxyProvider::stopping,
                                                      &TransparentProxyProvider::recovery);
  recovery_ = kit::NetworkRecoveryCoordinator::makeFor(weak, env_.recoveryDelays, env_.recoveryDebounce,
                                                       recovery_queue_, &TransparentProxyProvider::performNetworkRecovery,
                                                       &TransparentProxyProvider::probeRecoveryHealth, &TransparentProxyProvider::handleRecoveryEvent);
}

// The watcher ends first so that it triggers no more recoveries, and the message queues go before
// the controller is stopped because the work on them calls into it.
TransparentProxyProvider::~TransparentProxyProvider() {
  if (uplink_watcher_) uplink_watcher_->stop();
  message_queue_.reset();
  probe_queue_.reset();
  controller_->stop(nullptr);
}

// Returns a copy, so callers can spend time building an engine without holding the lock that
// selection and mode requests need.
std::optional<TransparentProxyProvider::RuntimeRecipe> TransparentProxyProvider::recipe() const {
  std::lock_guard lock(recipe_lock_);
  return recipe_;
}

// ---------------------------------------------------------------------------
// Start, runtime, settings, stop

void TransparentProxyProvider::startProxy(const std::optional<kit::StartOptions>& options, StartCompletion completion) {
  // Everything that can fail on the input alone is prepared first, before the controller is
  // involved. The controller then starts the runtime and the settings, and its completion ends the
  // start.
  lifecycle("stage=startProxy requested");
  // Makes the completion one-shot: copies of `complete` share this pair, the first call takes the
  // handler out under the mutex and runs it unlocked, and later calls find it empty.
  auto once = std::make_shared<std::pair<std::mutex, StartCompletion>>();
  once->second = std::move(completion);
  auto complete = [once](std::optional<kit::Error> error) {
    StartCompletion h;
    {
      std::lock_guard l(once->first);
      h = std::exchange(once->second, nullptr);
    }
    if (h) h(std::move(error));
  };

  struct Prepared {
    kit::ProviderLaunchSnapshot snapshot;
    kit::BypassNetworkSettingsPlan plan;
    std::vector<UpstreamExclusion> upstream;
  };
  auto prepare = [&]() -> kit::Result<Prepared> {
    aggregate("stage=decodeLaunchSnapshot begin");
    KIT_TRY(auto snapshot, kit::ProviderLaunchSnapshotCodec::decodeStart(options));
    // The snapshot's level has to be in force before the next line, which derives the engine's
    // threshold from it.
    kit::DiagnosticLogCenter::overrideCurrentLevel(snapshot.diagnosticLogLevel);
    apply_engine_log_level();
    aggregate(std::string("stage=decodeLaunchSnapshot success mode=") + mode_word(snapshot.routingMode) +
              " selections=" + std::to_string(snapshot.savedSelections.size()) +
              " resources=" + std::to_string(snapshot.routingResources.size()));
    aggregate("stage=loadBypassPolicy begin source=launchSnapshot");
    KIT_TRY(auto plan, kit::BypassNetworkSettingsPlan::make(snapshot.bypassPolicy));
    aggregate("stage=loadBypassPolicy success");
    aggregate("stage=resolveUpstreamEndpoints begin");
    KIT_TRY(auto upstream, resolve_upstream_exclusions(snapshot.profileText));
    aggregate("stage=resolveUpstreamEndpoints success count=" + std::to_string(upstream.size()));
    return Prepared{std::move(snapshot), std::move(plan), std::move(upstream)};
  };
  auto prepared = prepare();
  if (!prepared.ok()) {
    // A failure of any preparing step ends here, under one counter and one stage name; the error's
    // code tells which step it was. No recipe has been stored and the controller has not been
    // called.
    diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::coreStartFailure);
    failure("stage=loadBypassPolicy failed error=" + reflecting(prepared.error()));
    complete(prepared.error());
    return;
  }
  // Selections and mode are copied out of the snapshot because they change at run time, while the
  // snapshot stays as it was launched.
  RuntimeRecipe recipe{prepared->snapshot, prepared->snapshot.savedSelections, prepared->snapshot.routingMode};
  {
    std::lock_guard lock(recipe_lock_);
    // Stored before the controller starts, so a selection or mode request that is served from then
    // on has a recipe to update.
    recipe_ = recipe;
  }
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  auto plan = prepared->plan;
  auto upstream = prepared->upstream;
  // Hands over the runtime factory, the settings step and the completion. This factory keeps the
  // recipe as it is now, unlike the one in init(), which reads the current recipe on each call.
  controller_->start(
      RuntimeFactory([weak, recipe]() -> kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> {
        auto self = weak.lock();
        if (!self) return kit::make_error("providerUnavailable", "The provider is gone.");
        return self->makeFlowRuntime(recipe);
      }),
      [weak, plan, upstream](std::function<void(bool)> done) {
        auto self = weak.lock();
        if (!self) {
          // The step must answer even without a provider, or the controller's start would wait for
          // it.
          done(false);
          return;
        }
        self->installNetworkSettings(plan, upstream, false, std::move(done));
      },
      [weak, complete](std::optional<kit::Error> error) {
        auto self = weak.lock();
        if (!self) {
          // The controller's own error is passed on if there is one; a start that succeeded for a
          // provider that no longer exists is still reported as failed.
          complete(error ? error : std::optional<kit::Error>(kit::make_error("providerUnavailable", "The provider is gone.")));
          return;
        }
        if (!error) {
          // Watching begins only after a successful start, so a path change cannot set off a
          // recovery while the first engine is still being made. A reload leaves the watcher
          // running.
          self->uplink_watcher_->start();
          self->lifecycle("stage=startProxy success");
          complete(std::nullopt);
          return;
        }
        // Two kinds of failure have a counter of their own; other errors are only logged and
        // passed on.
        auto kind = lifecycle_error_kind(*error);
        if (kind == LifecycleError::runtimeUnavailable)
          self->diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::coreStartFailure);
        else if (kind == LifecycleError::networkSettingsFailed)
          self->diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::networkSettingsFailure);
        self->failure("stage=startProxy failed error=" + reflecting(*error));
        complete(std::move(error));
      });
}

// Builds an engine from the recipe and wraps it in a flow runtime. First start, reload and
// recovery all come through here, so they restore the same state in the same order: directory,
// engine, selections, runtime. The first failing step ends the build, and its error is logged here
// once, whoever asked.
kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> TransparentProxyProvider::makeFlowRuntime(
    const RuntimeRecipe& recipe) {
  auto build = [&]() -> kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> {
    aggregate("stage=loadLaunchProfile begin");
    auto dir = env_.runtimeDirectory.empty() ? std::filesystem::temp_directory_path() : env_.runtimeDirectory;
    std::error_code ec;
    // The error_code form does not throw, and a directory that already exists is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) return kit::make_error("runtimeDirectoryUnavailable", "The runtime directory cannot be made: " + ec.message());
    aggregate("stage=loadLaunchProfile success");

    aggregate("stage=createFlowCore begin");
    FlowCoreEngineConfiguration configuration;
    // Taken from the recipe and not from the snapshot, so a mode set at run time survives a
    // rebuild. The engine has it from its creation.
    configuration.routingMode = recipe.routingMode;
    KIT_TRY(auto engine, env_.makeEngine(recipe.snapshot.profileText, dir, configuration));
    aggregate("stage=createFlowCore success");

    aggregate("stage=restoreSelections begin");
    // std::map is in ascending group order already.
    for (const auto& [group, member] : recipe.selections) (void)engine->selectProxy(group, member);
    // Without a saved choice GLOBAL is set to DIRECT explicitly. Results of selectProxy are
    // ignored here and in the loop above: a saved member the engine refuses must not keep the
    // proxy from starting.
    if (recipe.selections.find("GLOBAL") == recipe.selections.end()) (void)engine->selectProxy("GLOBAL", "DIRECT");
    // Counts the saved selections, including those the engine may have refused.
    aggregate("stage=restoreSelections success count=" + std::to_string(recipe.selections.size()));

    aggregate("stage=createFlowRuntime begin");
    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    // The runtime gets the same identity guard as the controller. Its failure callback is weak
    // because the runtime can be in use by others when the provider goes.
    auto runtime = std::make_shared<TransparentProxyFlowRuntime>(
        engine, guard_, kMaximumFlowBytes, kMaximumSessionCount, [weak](IngressFailurePoint point) {
          if (auto self = weak.lock()) self->ingressFailed(point);
        });
    aggregate("stage=createFlowRuntime success");
    return runtime;
  };
  auto runtime = build();
  if (!runtime.ok()) failure("runtime preparation failed: " + reflecting(runtime.error()));
  return runtime;
}

void TransparentProxyProvider::ingressFailed(IngressFailurePoint point) {
  failure("stage=flowIngress failed point=" + ingress_failure_description(point));
  // An ingress failure goes into both counters, so flowFailures includes it besides the flows
  // counted by failClosed.
  ++counters_.ingressFailures;
  ++counters_.flowFailures;
}

kit::Result<TransparentProxyNetworkSettings> TransparentProxyProvider::makeNetworkSettings(
    const kit::BypassNetworkSettingsPlan& plan, const std::vector<UpstreamExclusion>& upstreamExclusions) {
  return TransparentProxyNetworkSettings::make(plan, upstreamExclusions);
}

// Turns plan and exclusions into settings and has them applied; the completion gets true only if
// the applier reports no error. With `quiet`, as a reload calls it, neither the stages nor their
// errors are logged here, and the failure shows up only in the result of the controller's start.
void TransparentProxyProvider::installNetworkSettings(const kit::BypassNetworkSettingsPlan& plan,
                                                      const std::vector<UpstreamExclusion>& upstream, bool quiet,
                                                      std::function<void(bool)> completion) {
  // The same one-shot wrapper as in startProxy, so an applier that reports twice cannot answer the
  // controller twice.
  auto once = std::make_shared<std::pair<std::mutex, std::function<void(bool)>>>();
  once->second = std::move(completion);
  auto complete = [once](bool applied) {
    std::function<void(bool)> h;
    {
      std::lock_guard l(once->first);
      h = std::exchange(once->second, nullptr);
    }
    if (h) h(applied);
  };
  if (!quiet) aggregate("stage=makeNetworkSettings begin");
  auto settings = makeNetworkSettings(plan, upstream);
  if (!settings.ok()) {
    if (!quiet) failure("stage=makeNetworkSettings failed error=" + reflecting(settings.error()));
    complete(false);
    return;
  }
  if (!quiet) {
    aggregate("stage=makeNetworkSettings success");
    aggregate("stage=installNetworkSettings begin");
  }
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  // The applier may report after this method has returned. `complete` is captured by value for
  // that, and a provider gone by then counts as not applied.
  env_.settings->apply(*settings, [weak, quiet, complete](std::optional<kit::Error> error) {
    auto self = weak.lock();
    if (!self) {
      complete(false);
      return;
    }
    if (error) {
      if (!quiet) self->failure("stage=installNetworkSettings failed error=" + reflecting(*error));
      complete(false);
      return;
    }
    if (!quiet) self->aggregate("stage=installNetworkSettings success");
    complete(true);
  });
}

// Shuts down from the outside in: first the flag and the watcher, so nothing new begins, then the
// running recovery, then the recipe, and last the controller with its runtime. The reason is not
// used.
void TransparentProxyProvider::stopProxy(std::uint32_t, std::function<void()> completion) {
  lifecycle("stage=stopProxy requested");
  {
    std::lock_guard lock(uplink_lock_);
    // Set before the rest because a recovery or a reload already under way checks stopping()
    // before it builds another runtime. Nothing here clears it, so a stopped provider is not
    // started again; the host makes a new one.
    provider_stopping_ = true;
  }
  uplink_watcher_->stop();
  recovery_->cancel("stopProxy");
  {
    std::lock_guard lock(recipe_lock_);
    // Without a recipe rebuildRuntime() returns early, and selection or mode requests still being
    // served have nothing to update.
    recipe_.reset();
  }
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  controller_->stop([weak, completion, once] {
    // The completion runs at most once, and also when the provider is already gone, since the
    // caller may be blocked on it as the host is. Only the log line needs the provider.
    std::call_once(*once, [&] {
      if (auto self = weak.lock()) self->lifecycle("stage=stopProxy success");
      if (completion) completion();
    });
  });
}

void TransparentProxyProvider::sleep(std::function<void()> completion) {
  lifecycle("stage=sleep requested");
  // Only recovery is given up for the time of sleep; the engine and the settings stay, and wake()
  // starts a new recovery.
  recovery_->cancel("sleep");
  if (completion) completion();
}

void TransparentProxyProvider::wake() {
  lifecycle("stage=wake requested");
  // The start of a recovery run clears the record of the last reset, so the engine is reset after
  // waking even if the uplink is the same as before.
  recovery_->trigger("wake", true);
}

// ---------------------------------------------------------------------------
// Flows

bool TransparentProxyProvider::handleNewFlow(ProxyFlow& flow) {
  verbose("stage=handleNewFlow transport=tcp begin");
  // An empty result means that flows are no longer admitted, and the flow is then closed.
  // Otherwise the value is the answer for the system: true when the flow was taken, which includes
  // taken and closed, false when the system is to handle it.
  auto admitted = controller_->withFlowAdmission([&] { return admitTCPFlow(flow); });
  if (!admitted) return claim_and_close_synchronously(flow);
  return *admitted;
}

// Disposition 0 leaves the flow to the system, 1 proxies it, and any other value rejects it. A new
// value is therefore closed until it gets a branch of its own.
bool TransparentProxyProvider::admitTCPFlow(ProxyFlow& flow) {
  auto evaluation = controller_->identityEvaluation(flow);
  if (evaluation.disposition == 0) {
    ++counters_.bypassed;
    verbose("stage=handleNewFlow transport=tcp disposition=bypass");
    return false;
  }
  if (evaluation.disposition == 1) {
    verbose("stage=handleNewFlow transport=tcp disposition=proxy");
    // The caller passes the base type, so the cast decides whether this is a TCP flow at all;
    // another type is closed, not let through.
    if (auto* tcp = dynamic_cast<TcpProxyFlow*>(&flow)) return claimTCP(*tcp, source_app(evaluation));
    failure("stage=handleNewFlow transport=tcp error=unexpectedFlowType");
    return failClosed(flow);
  }
  failure("stage=handleNewFlow transport=tcp disposition=reject");
  return failClosed(flow);
}

bool TransparentProxyProvider::claimTCP(TcpProxyFlow& flow, const std::optional<FlowSourceApp>& app) {
  auto prepare = [&]() -> kit::Result<std::pair<FlowEndpoint, TcpFlowComponents>> {
    verbose("stage=claimTCP destinationDecode begin");
    // The destination is read before components(), because that call hands the connection over and
    // the flow holds nothing afterwards.
    KIT_TRY(auto destination, flow.destination());
    verbose("stage=claimTCP components begin");
    KIT_TRY(auto components, flow.components());
    return std::pair{std::move(destination), std::move(components)};
  };
  auto prepared = prepare();
  if (!prepared.ok()) {
    failure("stage=claimTCP failed error=" + reflecting(prepared.error()));
    return failClosed(flow);
  }
  auto destination = prepared->first;
  if (controller_->claimTCP(std::move(prepared->second), std::nullopt, destination, app)) {
    ++counters_.proxied;
    verbose("stage=claimTCP result=accepted destination=" + destination.description());
    return true;
  }
  // The components have been moved into the controller by now, so only the flow object is left for
  // failClosed to work on.
  failure("stage=claimTCP result=rejected destination=" + destination.description());
  return failClosed(flow);
}

bool TransparentProxyProvider::handleNewUDPFlow(UdpProxyFlow& flow, const FlowEndpoint& initialRemoteEndpoint) {
  verbose("stage=handleNewFlow transport=udp begin");
  // Taken before admission, so the logged setupUs also covers the wait for admission and the
  // identity lookup.
  const auto startedAt = std::chrono::steady_clock::now();
  auto admitted =
      controller_->withFlowAdmission([&] { return admitUDPFlow(flow, initialRemoteEndpoint, startedAt); });
  if (!admitted) return claim_and_close_synchronously(flow);
  return *admitted;
}

// Follows the same dispositions as admitTCPFlow; the flow arrives as a UdpProxyFlow, so no cast is
// needed.
bool TransparentProxyProvider::admitUDPFlow(UdpProxyFlow& flow, const FlowEndpoint& remote,
                                            std::chrono::steady_clock::time_point startedAt) {
  auto evaluation = controller_->identityEvaluation(flow);
  if (evaluation.disposition == 0) {
    ++counters_.bypassed;
    verbose("stage=handleNewFlow transport=udp disposition=bypass");
    return false;
  }
  if (evaluation.disposition != 1) {
    failure("stage=handleNewFlow transport=udp disposition=reject");
    return failClosed(flow);
  }
  verbose("stage=handleNewFlow transport=udp disposition=proxy");
  auto app = source_app(evaluation);
  auto prepare = [&]() -> kit::Result<std::pair<std::optional<FlowEndpoint>, UdpFlowComponents>> {
    verbose("stage=claimUDP endpointDecode begin");
    // A round trip that serves only as a check: an endpoint that cannot be written as a record and
    // read back fails the claim before the flow's components are taken. The decoded copy is not
    // used.
    KIT_TRY(auto record, remote.record());
    KIT_TRY(auto decoded, FlowEndpoint::fromRecord(record));
    (void)decoded;
    verbose("stage=claimUDP localSource begin");
    // A missing local endpoint is no error. It is passed on as none and logged as synthetic; only
    // a failing lookup ends the claim.
    KIT_TRY(auto local, flow.localSource());
    verbose(std::string("stage=claimUDP localSource status=") + (local ? "native" : "synthetic"));
    KIT_TRY(auto components, flow.components(kUdpStagingDatagrams, kUdpStagingBytes));
    verbose("stage=claimUDP components success");
    return std::pair{std::move(local), std::move(components)};
  };
  auto prepared = prepare();
  if (!prepared.ok()) {
    failure("stage=claimUDP failed error=" + reflecting(prepared.error()));
    return failClosed(flow);
  }
  if (controller_->claimUDP(std::move(prepared->second), prepared->first, app)) {
    ++counters_.proxied;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - startedAt);
    verbose("stage=claimUDP result=accepted endpoint=" + remote.description() + " setupUs=" + std::to_string(us.count()));
    return true;
  }
  failure("stage=claimUDP result=rejected endpoint=" + remote.description());
  return failClosed(flow);
}

// Ends a flow that should have been proxied or was rejected, so that it does not go out directly
// instead. The controller tries first, then the flow itself; false comes back only if both fail to
// claim it.
bool TransparentProxyProvider::failClosed(ProxyFlow& flow) {
  failure("stage=failClosed flowType=" + flow.className());
  ++counters_.flowFailures;
  if (controller_->claimAndCloseRawFlow(flow)) return true;
  return claim_and_close_synchronously(flow);
}

// ---------------------------------------------------------------------------
// Messages

std::string TransparentProxyProvider::requestKindName(const Request& request) {
  // Indexed by the position of the kind in the request variant, so the order must match the
  // variant's alternatives. A new alternative needs its name at the same position, or the lookup
  // below reads a wrong name or past the end.
  static const char* const names[] = {"snapshot",         "select",         "latency",   "activeLatency",
                                      "telemetry",        "setRoutingMode", "reloadProfile", "closeConnections",
                                      "recentLog",        "setDiagnosticLogLevel", "diagnostics", "resetNetwork"};
  return names[request.kind.index()];
}

// Seconds until the watchdog answers in place of the work, at least 15. A group latency test gets
// eight times its timeout plus 5: 3000 ms gives 8 * 3 + 5 = 29, while 1000 ms gives 13 and is
// raised to 15. An active test gets its timeout, at least 10, plus 5: 3000 ms gives 15, 12500 ms
// gives 13 + 5 = 18. The largest 32-bit timeout still fits the result.
std::uint32_t TransparentProxyProvider::providerMessageStallDeadline(const Request& request) {
  if (auto* l = std::get_if<Request::Latency>(&request.kind)) {
    if (l->timeoutMilliseconds == 0) return 15;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(8 * ceil_seconds(l->timeoutMilliseconds) + 5, 15));
  }
  if (auto* l = std::get_if<Request::ActiveLatency>(&request.kind)) {
    if (l->timeoutMilliseconds == 0) return 15;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(ceil_seconds(l->timeoutMilliseconds), 10) + 5);
  }
  return 15;
}

// Decodes the message, arms its watchdog and queues the work; the answer comes later through the
// completion. Undecodable bytes are answered at once with invalidRequest, before a timer exists.
void TransparentProxyProvider::handleAppMessage(kit::Bytes message, MessageCompletion completion) {
  // Without a completion the request is dropped and not carried out.
  if (!completion) return;
  auto pending = std::make_shared<PendingMessage>();
  pending->handler = std::move(completion);
  pending->watchdog = watchdog_queue_;
  pending->bytes = message.size();
  auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(message);
  if (!request.ok()) {
    pending->complete(encoded(Response::failure(Failure::invalidRequest)));
    return;
  }
  pending->request = std::move(*request);
  // Probes go to the concurrent queue, so a slow latency test does not hold up the other requests,
  // which run one after another in order of arrival.
  const bool probe = kit::provider_message_class(pending->request) == kit::ProviderMessageClass::probe;

  const auto deadline = providerMessageStallDeadline(pending->request);
  const auto kind = requestKindName(pending->request);
  // The timer refers to the message weakly, so an answered message is freed without waiting for
  // its deadline.
  std::weak_ptr<PendingMessage> weak_message = pending;
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  auto fire = [weak, weak_message, kind, deadline] {
    auto message = weak_message.lock();
    if (!message) return;
    {
      std::lock_guard l(message->lock);
      // The timer has fired, so its token is dropped and a later cancelTimer() has nothing to
      // cancel.
      message->timer.reset();
    }
    if (auto self = weak.lock())
      self->failure("stage=providerMessage stalled request=" + kind + " elapsed=" + std::to_string(deadline) + "s");
    // The work itself is not interrupted. If it finishes later, its answer finds the handler gone
    // and is dropped.
    message->complete(encoded(Response::failure(Failure::unavailable)));
  };
  {
    // Held while the timer is posted and its token stored. The callback takes the same lock first,
    // so it cannot clear the token before it is written. The timer is armed before the work is
    // queued, so that reply() finds it.
    std::lock_guard l(pending->lock);
    pending->timer = watchdog_queue_->post_after(std::chrono::seconds(deadline), std::move(fire));
  }
  // Holds the message strongly, which keeps it alive in the queue. If the provider is gone the app
  // gets an empty answer.
  auto work = [weak, pending] {
    if (auto self = weak.lock()) self->handleProviderRequest(pending);
    else pending->complete(std::nullopt);
  };
  if (probe) probe_queue_->post(std::move(work));
  else message_queue_->post(std::move(work));
}

void TransparentProxyProvider::handleProviderRequest(const std::shared_ptr<PendingMessage>& message) {
  // A reload is answered later, from the controller's callbacks, so it must not pass through the
  // reply below. Other kinds are served to the end on this queue.
  if (auto* reload = std::get_if<Request::ReloadProfile>(&message->request.kind)) {
    handleReloadProfile(reload->payload, message);
    return;
  }
  verbose("stage=providerMessage request=" + requestKindName(message->request) +
          " bytes=" + std::to_string(message->bytes));
  reply(serve(message->request), message);
}

void TransparentProxyProvider::reply(Response response, const std::shared_ptr<PendingMessage>& message) {
  // Cancelled before logging and encoding, so that an answer already in hand is not reported as
  // stalled.
  message->cancelTimer();
  if (auto* f = std::get_if<Response::Failure>(&response.kind)) {
    // The logged code is the enum's value plus one: the first failure case appears as 1.
    failure("stage=providerMessage response=failure code=" + std::to_string(static_cast<int>(f->code) + 1));
    diagnostics_.record(f->code);
  } else {
    verbose("stage=providerMessage response=success");
    diagnostics_.recordServed();
  }
  // A response that cannot be encoded is counted and replaced by a limitExceeded failure, so the
  // app gets a reason instead of no bytes.
  auto bytes = kit::ProxySelectionProviderMessageCodec::encode(response);
  if (!bytes.ok()) {
    diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::responseEncoding);
    message->complete(encoded(Response::failure(Failure::limitExceeded)));
    return;
  }
  message->complete(std::move(*bytes));
}

// Carries out one request and always gives a response: engine errors go through
// transparent_failure_code. Changes that a later runtime must repeat are also written to the
// recipe, and only after the engine has accepted them.
Response TransparentProxyProvider::serve(const Request& request) {
  auto& c = *controller_;
  auto failed = [](const kit::Error& e) { return Response::failure(transparent_failure_code(e)); };
  return std::visit(
      [&](const auto& r) -> Response {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Request::Snapshot>) {
          auto s = c.selectorSnapshot(r.group);
          return s.ok() ? Response{Response::SelectionState{*s}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::Select>) {
          auto s = c.selectProxy(r.group, r.member);
          if (!s.ok()) return failed(s.error());
          // A call that succeeds is not enough: the engine's state must show the requested member
          // as selected. Otherwise the app gets rejected and the recipe keeps the old choice.
          if (!s->selected || *s->selected != r.member)
            return failed(kit::make_error("selectionNotApplied", "The engine did not select the member."));
          std::lock_guard lock(recipe_lock_);
          // The recipe may be gone if a stop came in between; the selection then has nowhere to be
          // kept.
          if (recipe_) recipe_->selections[r.group] = r.member;
          return Response{Response::SelectionState{*s}};
        } else if constexpr (std::is_same_v<T, Request::Latency>) {
          auto s = c.testProxyLatency(r.group, r.url, r.timeoutMilliseconds);
          return s.ok() ? Response{Response::LatencyState{*s}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::ActiveLatency>) {
          auto s = c.testActiveProxyLatency(r.group, r.url, r.timeoutMilliseconds);
          return s.ok() ? Response{Response::LatencyState{*s}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::Telemetry>) {
          auto s = c.telemetrySnapshot(r.maximumConnections);
          return s.ok() ? Response{Response::Telemetry{std::move(*s)}} : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::SetRoutingMode>) {
          auto s = c.setRoutingMode(r.mode);
          if (!s.ok()) return failed(s.error());
          std::lock_guard lock(recipe_lock_);
          // Kept for the next rebuild, which passes the mode to the new engine at creation.
          if (recipe_) recipe_->routingMode = r.mode;
          return Response{Response::RoutingModeApplied{r.mode}};
        } else if constexpr (std::is_same_v<T, Request::RecentLog>) {
          // The request counts in KiB: 64 asks for 65536 bytes. The value is widened to
          // std::size_t before the multiplication.
          auto data = kit::DiagnosticLogCenter::currentRecentLog(std::size_t{r.maximumKilobytes} * 1024);
          return data.ok() ? Response{Response::RecentLog{std::move(*data)}} : failed(data.error());
        } else if constexpr (std::is_same_v<T, Request::CloseConnections>) {
          auto s = c.closeConnections(r.request);
          return s.ok() ? Response::closed(*s) : failed(s.error());
        } else if constexpr (std::is_same_v<T, Request::SetDiagnosticLogLevel>) {
          // The level changes first, because the engine's threshold is then derived from it.
          kit::DiagnosticLogCenter::overrideCurrentLevel(r.level);
          apply_engine_log_level();
          lifecycle("stage=appMessage setDiagnosticLogLevel applied");
          return Response{Response::LogLevelApplied{}};
        } else if constexpr (std::is_same_v<T, Request::Diagnostics>) {
          return Response{Response::Diagnostics{diagnostics_.snapshot(), std::nullopt}};
        } else if constexpr (std::is_same_v<T, Request::ResetNetwork>) {
          lifecycle("stage=appMessage resetNetwork requested");
          // The answer says only that the reset was accepted. How the recovery went is seen in the
          // log and the counters.
          recovery_->trigger("appMessage", true);
          return Response{Response::NetworkResetAccepted{}};
        } else {
          // Reached by kinds without a branch above, such as ReloadProfile, which
          // handleProviderRequest sends elsewhere before it gets here.
          return Response::failure(Failure::internalFailure);
        }
      },
      request.kind);
}

// Prepares the new profile completely before the controller is stopped, so a profile that cannot
// be read, validated or planned leaves the running engine untouched. Then it stops the controller
// and starts it again with a new recipe; the message travels through the callbacks until one of
// them answers it.
void TransparentProxyProvider::handleReloadProfile(const kit::Bytes& payload,
                                                   const std::shared_ptr<PendingMessage>& message) {
  lifecycle("stage=handleReloadProfile requested");
  if (stopping()) {
    reply(Response::failure(Failure::unavailable), message);
    return;
  }
  struct Prepared {
    kit::ProviderLaunchSnapshot snapshot;
    kit::BypassNetworkSettingsPlan plan;
    std::vector<UpstreamExclusion> upstream;
  };
  auto prepare = [&]() -> kit::Result<Prepared> {
    if (!env_.applicationGroup)
      return kit::make_error("appGroupUnavailable", "No application-group root is configured.");
    KIT_TRY(auto root, env_.applicationGroup());
    KIT_TRY(auto s, kit::reload_launch_snapshot(root, payload, kit::RoutingMode::rule));
    // Dropped before validate(), so both the check and the new recipe see the snapshot without
    // this key.
    s.fakeIPCacheKey.reset();
    KIT_TRY_VOID(s.validate());
    KIT_TRY(auto plan, kit::BypassNetworkSettingsPlan::make(s.bypassPolicy));
    KIT_TRY(auto upstream, resolve_upstream_exclusions(s.profileText));
    return Prepared{std::move(s), std::move(plan), std::move(upstream)};
  };
  auto prepared = prepare();
  if (!prepared.ok()) {
    failure("stage=handleReloadProfile failed error=" + reflecting(prepared.error()));
    diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::reloadFailure);
    // The app gets internalFailure whatever step failed; the error itself is only in the log line
    // above.
    reply(Response::failure(Failure::internalFailure), message);
    return;
  }
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  // Shared because the callbacks below run after this method has returned, and the settings step
  // needs the plan and exclusions again.
  auto next = std::make_shared<Prepared>(std::move(*prepared));
  controller_->stop([weak, next, message] {
    // Restart after the reload.
    auto self = weak.lock();
    // A stopProxy may have come while the old runtime was shutting down. Starting again would then
    // undo the stop, so the reload is answered as unavailable.
    if (!self || self->stopping()) {
      if (self) self->reply(Response::failure(Failure::unavailable), message);
      else message->complete(encoded(Response::failure(Failure::unavailable)));
      return;
    }
    RuntimeRecipe recipe{next->snapshot, next->snapshot.savedSelections, next->snapshot.routingMode};
    {
      std::lock_guard lock(self->recipe_lock_);
      // Replaces the whole recipe: selections and mode set at run time give way to those of the
      // reloaded snapshot.
      self->recipe_ = recipe;
    }
    self->controller_->start(
        RuntimeFactory([weak, recipe]() -> kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> {
          auto self = weak.lock();
          if (!self) return kit::make_error("providerUnavailable", "The provider is gone.");
          return self->makeFlowRuntime(recipe);
        }),
        [weak, next](std::function<void(bool)> done) {
          auto self = weak.lock();
          if (!self) {
            done(false);
            return;
          }
          // Quiet, because completeReload reports the outcome of the reload as a whole.
          self->installNetworkSettings(next->plan, next->upstream, true, std::move(done));
        },
        [weak, message](std::optional<kit::Error> error) {
          auto self = weak.lock();
          if (!self) {
            message->complete(encoded(Response::failure(Failure::unavailable)));
            return;
          }
          self->completeReload(message, std::move(error));
        });
  });
}

// Ends a reload whose new start has been tried. By now the old runtime has been stopped, so an
// error here means more than one from the preparation, although the app gets the same code; the
// log's startFailed tells them apart.
void TransparentProxyProvider::completeReload(const std::shared_ptr<PendingMessage>& message,
                                              std::optional<kit::Error> error) {
  if (!error) {
    reply(Response{Response::ProfileReloaded{}}, message);
    return;
  }
  failure("stage=handleReloadProfile startFailed error=" + reflecting(*error));
  diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::reloadFailure);
  reply(Response::failure(Failure::internalFailure), message);
}

// ---------------------------------------------------------------------------
// Network recovery

void TransparentProxyProvider::checkUplink(const std::string& reason) { uplink_watcher_->check(reason); }

std::optional<kit::PhysicalUplink> TransparentProxyProvider::currentUplink() const {
  return kit::PhysicalUplinkDetector::currentPhysicalUplink(env_.uplink.source, env_.uplink.excludedInterfaces);
}

// One attempt of a recovery run. It leaves its result in reset_succeeded_, which
// probeRecoveryHealth reads: without an uplink it only waits, from attempt 2 on it tries one
// rebuild, and otherwise it resets the engine's network state for the current uplink.
void TransparentProxyProvider::performNetworkRecovery(const std::string& reason, std::uint32_t attempt) {
  aggregate("stage=flowRecovery attempt reason=" + reason + " index=" + std::to_string(attempt));
  if (stopping()) return;
  auto uplink = currentUplink();
  if (!uplink) {
    // Makes the health probe fail, so an attempt without a network does not pass for a recovery.
    reset_succeeded_ = false;
    aggregate("stage=networkRecovery waitingForPhysicalUplink attempt=" + std::to_string(attempt));
    return;
  }
  const auto signature = kit::PhysicalUplinkDetector::pathSignature(env_.uplink.source, uplink);
  if (attempt >= 2 && !rebuilt_during_run_) {
    // Set before the rebuild is tried, so a failed one is not repeated in later attempts of this
    // run. In that case the attempt goes on to the plain reset below.
    rebuilt_during_run_ = true;
    if (rebuildRuntime(reason)) {
      // A fresh runtime counts as reset for this uplink, so a later attempt on the same path
      // leaves it alone.
      last_reset_interface_ = uplink->index;
      last_reset_signature_ = signature;
      reset_succeeded_ = true;
      return;
    }
  }
  // Interface and signature must both match for the reset to be skipped; the same interface with a
  // changed path is reset again.
  if (reset_succeeded_ && last_reset_interface_ == uplink->index && last_reset_signature_ == signature) return;
  reset_succeeded_ = false;
  auto outcome = controller_->resetNetworkState(uplink->index);
  // Outcome 2 gets one more try with index 0 in place of the interface's own. Only outcome 0
  // counts as success below.
  if (outcome == 2) outcome = controller_->resetNetworkState(0);
  aggregate("stage=networkRecovery coreReset reason=" + reason + " attempt=" + std::to_string(attempt) +
            " interface=" + uplink->name + " index=" + std::to_string(uplink->index) +
            " outcome=" + reset_outcome_description(outcome));
  if (outcome == 0) {
    last_reset_interface_ = uplink->index;
    last_reset_signature_ = signature;
    reset_succeeded_ = true;
    diagnostics_.record(kit::ProviderDiagnosticAccumulator::Counter::networkRecovery);
  }
}

bool TransparentProxyProvider::probeRecoveryHealth() {
  // Until a reset or rebuild has worked there is nothing new to test, so no probe is sent.
  if (!reset_succeeded_) return false;
  auto r = recipe();
  // The mode decides which groups are probed; without a recipe those of rule mode are taken.
  const auto mode = r ? r->routingMode : kit::RoutingMode::rule;
  return kit::NetworkRecoveryHealthPolicy::isReachable(
      kit::NetworkRecoveryHealthPolicy::probeGroups(mode),
      [&](const std::string& group, const std::string& url) -> std::optional<bool> {
        // Each probe has 3000 ms. The policy is told three things apart: none when the test could
        // not be run, true when at least one member has a delay, false when the test ran and no
        // member answered.
        auto result = controller_->testActiveProxyLatency(group, url, 3000);
        if (!result.ok()) return std::nullopt;
        for (const auto& m : result->results)
          if (m.delayMilliseconds) return true;
        return false;
      });
}

namespace {
std::string event_description(const kit::NetworkRecoveryEvent& e) {
  using K = kit::NetworkRecoveryEvent::Kind;
  std::string kind;
  switch (e.kind) {
    case K::started: kind = "started"; break;
    case K::coalesced: kind = "coalesced"; break;
    case K::attemptFailed: kind = "attemptFailed"; break;
    case K::recovered: kind = "recovered"; break;
    case K::exhausted: kind = "exhausted"; break;
    case K::cancelled: kind = "cancelled"; break;
  }
  std::string s = kind + " reason=" + e.reason;
  // An attempt of 0 is left out of the text, as in "started reason=wake".
  if (e.attempt) s += " attempt=" + std::to_string(e.attempt);
  return s;
}
}  // namespace

// Keeps the state of a run in step with the coordinator. A start forgets the last reset and allows
// one rebuild again, so each run does its own work even on an unchanged uplink.
void TransparentProxyProvider::handleRecoveryEvent(const kit::NetworkRecoveryEvent& event) {
  using K = kit::NetworkRecoveryEvent::Kind;
  if (event.kind == K::started) {
    reset_succeeded_ = false;
    last_reset_interface_.reset();
    last_reset_signature_.reset();
    rebuilt_during_run_ = false;
    aggregate("stage=flowRecovery event=" + event_description(event));
    return;
  }
  if (event.kind == K::exhausted) {
    // A last rebuild, made even if this run has had one already, but only with an uplink present.
    // Its result is ignored and the run is logged as exhausted either way.
    if (currentUplink()) (void)rebuildRuntime("exhausted");
    failure("stage=flowRecovery exhausted reason=" + event.reason + " attempts=" + std::to_string(event.attempt));
    return;
  }
  aggregate("stage=flowRecovery event=" + event_description(event));
}

// Replaces the runtime with one built from the current recipe and blocks until that is done or
// env_.rebuildWait has passed. True means the new runtime was swapped in within that time; a
// stopping provider or a missing recipe gives false at once.
bool TransparentProxyProvider::rebuildRuntime(const std::string& reason) {
  if (stopping()) return false;
  auto r = recipe();
  if (!r) return false;
  aggregate("stage=networkRecovery rebuild begin reason=" + reason);
  struct RebuildResult {
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
    bool swapped = false;
  };
  // Shared with the thread, which is detached and may finish after this method has given up
  // waiting; its late result is then written to memory that is still alive.
  auto result = std::make_shared<RebuildResult>();
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  auto recipe = *r;
  // The rebuild runs elsewhere; this queue waits for it, within its limit.
  std::thread([weak, recipe, result] {
    auto self = weak.lock();
    if (!self) {
      std::lock_guard lock(result->lock);
      // Done without swapped: the waiting side wakes at once and sees a failure instead of running
      // into its time limit.
      result->done = true;
      result->signal.notify_all();
      return;
    }
    self->controller_->rebuildRuntime(
        RuntimeFactory([weak, recipe]() -> kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> {
          auto self = weak.lock();
          if (!self) return kit::make_error("providerUnavailable", "The provider is gone.");
          return self->makeFlowRuntime(recipe);
        }),
        [result](bool swapped) {
          std::lock_guard lock(result->lock);
          result->swapped = swapped;
          result->done = true;
          result->signal.notify_all();
        });
  }).detach();
  bool swapped = false;
  {
    std::unique_lock lock(result->lock);
    // The predicate covers a result that came before the wait began as well as a spurious wake-up.
    // A timeout leaves `swapped` false, although the rebuild itself is not cancelled and may still
    // complete.
    if (result->signal.wait_for(lock, env_.rebuildWait, [&] { return result->done; })) swapped = result->swapped;
  }
  if (swapped) {
    aggregate("stage=networkRecovery rebuild swapped reason=" + reason);
    return true;
  }
  failure("stage=networkRecovery rebuild failed reason=" + reason);
  return false;
}

}  // namespace corvane::transparent

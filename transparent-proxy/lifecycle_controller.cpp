/*
 * Starts, stops and swaps the flow runtime, and passes claimed flows and control calls to its
 * engine. The controller publishes a runtime only after the factory has made it and the network
 * settings were applied; claims then go through the runtime, which holds a session slot per flow
 * until the engine reports its end. mutex_ guards the phase, the generation, the rules and the
 * runtime pointer, while slow work such as building or ending an engine runs outside it. Callers
 * take a shared reference to the runtime, so a stop or a rebuild does not pull it away during a
 * call.
 */
#include "transparent-proxy/lifecycle_controller.h"

#include <array>

namespace corvane::transparent {

std::string ingress_failure_description(IngressFailurePoint point) {
  switch (point) {
    case IngressFailurePoint::sessionLimit: return "sessionLimit";
    case IngressFailurePoint::engineRefused: return "engineRefused";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------

TransparentProxyFlowRuntime::TransparentProxyFlowRuntime(std::shared_ptr<FlowCoreEngine> engine,
                                                         std::shared_ptr<const SelfIdentityGuard> guard,
                                                         std::uint64_t maximumFlowBytes,
                                                         std::size_t maximumSessionCount,
                                                         FailureObserver failureObserver)
    : engine_(std::move(engine)),
      guard_(std::move(guard)),
      maximum_flow_bytes_(maximumFlowBytes),
      maximum_sessions_(maximumSessionCount),
      observer_(std::move(failureObserver)) {}

TransparentProxyFlowRuntime::~TransparentProxyFlowRuntime() = default;

// Takes a session slot, or reports sessionLimit and gives false. A slot taken here must be given
// back exactly once, by the flow's end or by a refusal.
bool TransparentProxyFlowRuntime::reserve() {
  auto n = state_->sessions.load();
  do {
    if (n >= maximum_sessions_) {
      if (observer_) observer_(IngressFailurePoint::sessionLimit);
      return false;
    }
  } while (!state_->sessions.compare_exchange_weak(n, n + 1));
  return true;
}

bool TransparentProxyFlowRuntime::claimTCP(TcpFlowComponents components, const std::optional<FlowSourceApp>& app) {
  if (!reserve()) return false;
  // The callback holds the shared state and not this object, so a flow's end can still be counted
  // when the runtime is already being destroyed.
  auto state = state_;
  if (engine_->relayTcp(std::move(components), app, maximum_flow_bytes_, [state] { --state->sessions; })) return true;
  // A refused flow never runs its end callback, so its slot is given back here.
  --state_->sessions;
  if (observer_) observer_(IngressFailurePoint::engineRefused);
  return false;
}

// Keeps the same slot accounting as claimTCP().
bool TransparentProxyFlowRuntime::claimUDP(UdpFlowComponents components, const std::optional<FlowSourceApp>& app) {
  if (!reserve()) return false;
  auto state = state_;
  if (engine_->relayUdp(std::move(components), app, maximum_flow_bytes_, [state] { --state->sessions; })) return true;
  --state_->sessions;
  if (observer_) observer_(IngressFailurePoint::engineRefused);
  return false;
}

// ---------------------------------------------------------------------------

namespace {
// Indexed by the LifecycleError value, as are the texts in lifecycle_error(). A new kind needs an
// entry at the same position in both arrays, or codes and kinds no longer match in either
// direction.
constexpr std::array<const char*, 4> kLifecycleErrorNames = {"alreadyStarted", "runtimeUnavailable",
                                                             "networkSettingsFailed", "stopped"};
}

kit::Error lifecycle_error(LifecycleError kind, const std::string& detail) {
  static const std::array<const char*, 4> texts = {
      "The transparent proxy is already running or starting.", "The flow runtime could not be created.",
      "The network settings could not be applied.", "The transparent proxy was stopped while it started."};
  auto i = static_cast<std::size_t>(kind);
  // The code names the kind and the detail only extends the text, so lifecycle_error_kind() can
  // recover the kind whatever the detail says.
  return kit::make_error(kLifecycleErrorNames[i], detail.empty() ? texts[i] : std::string(texts[i]) + " " + detail);
}

std::optional<LifecycleError> lifecycle_error_kind(const kit::Error& error) {
  for (std::size_t i = 0; i < kLifecycleErrorNames.size(); ++i)
    if (error.code == kLifecycleErrorNames[i]) return static_cast<LifecycleError>(i);
  return std::nullopt;
}

TransparentProxyProviderLifecycleController::TransparentProxyProviderLifecycleController(
    std::shared_ptr<const SelfIdentityGuard> guard, RuntimeFactory defaultFactory, std::vector<AppRule> appRules)
    : guard_(std::move(guard)), default_factory_(std::move(defaultFactory)), rules_(std::move(appRules)) {}

// Closes admission first, then waits until the calls counted in inside_ have left, as they still
// use the members.
TransparentProxyProviderLifecycleController::~TransparentProxyProviderLifecycleController() {
  admitting_ = false;
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return inside_.load() == 0; });
}

void TransparentProxyProviderLifecycleController::leave() {
  if (--inside_ == 0) {
    // The lock is needed although the count is atomic: a waiter that has just read a nonzero count
    // holds the mutex until it sleeps, so this notification cannot fall in between and get lost.
    std::lock_guard lock(mutex_);
    drained_.notify_all();
  }
}

// Runs in three steps: claim the starting phase under the lock, build the runtime without it, then
// publish the runtime from the installer's callback. The generation number ties these steps
// together, so a stop() in the meantime cancels the start.
void TransparentProxyProviderLifecycleController::start(std::optional<RuntimeFactory> factory,
                                                        SettingsInstaller installNetworkSettings,
                                                        StartCompletion completion) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::starting || phase_ == Phase::running) {
      completion(lifecycle_error(LifecycleError::alreadyStarted));
      return;
    }
    phase_ = Phase::starting;
    generation = ++generation_;
  }
  auto& make = factory ? *factory : default_factory_;
  // A missing factory becomes an error result too, so it takes the same failure path as a factory
  // that fails.
  auto runtime = make ? make() : kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>>(
                                     kit::make_error("noRuntimeFactory", "No runtime factory is set."));
  if (!runtime.ok()) {
    {
      std::lock_guard lock(mutex_);
      // Goes back to idle only if this start is still the current one; otherwise the phase belongs
      // to a later stop() or start().
      if (generation_ == generation) phase_ = Phase::idle;
    }
    completion(lifecycle_error(LifecycleError::runtimeUnavailable, runtime.error().code + ": " + runtime.error().description));
    return;
  }
  auto made = std::move(*runtime);
  // Shared by the copies of the callback, so that only the first answer of the installer counts
  // and completion runs once even if it answers twice.
  auto once = std::make_shared<std::once_flag>();
  // The mutex is not held here, so the installer may answer at once, from within this call.
  installNetworkSettings([this, generation, made, completion, once](bool applied) {
    std::call_once(*once, [&] {
      std::optional<kit::Error> error;
      {
        std::lock_guard lock(mutex_);
        // A late answer is dropped: if this start has generation 1 and stop() raised it to 2, the
        // values differ and the caller gets "stopped". The runtime that was made is then never
        // published.
        if (generation_ != generation || phase_ != Phase::starting) {
          error = lifecycle_error(LifecycleError::stopped);
        } else if (!applied) {
          phase_ = Phase::idle;
          error = lifecycle_error(LifecycleError::networkSettingsFailed);
        } else {
          runtime_ = made;
          phase_ = Phase::running;
          // Admission opens last, when the runtime is in place for the claims.
          admitting_ = true;
        }
      }
      // Called after the mutex is released, so completion may call methods that lock it.
      completion(std::move(error));
    });
  });
}

// Shuts down in a fixed order: refuse new claims, cancel any pending start through the generation,
// let the counted calls leave, then take the runtime out and end it.
void TransparentProxyProviderLifecycleController::stop(std::function<void()> completion) {
  std::shared_ptr<TransparentProxyFlowRuntime> runtime;
  admitting_ = false;
  {
    std::unique_lock lock(mutex_);
    phase_ = Phase::stopping;
    ++generation_;
    // The wait releases the mutex while it sleeps, which leave() needs in order to notify.
    drained_.wait(lock, [&] { return inside_.load() == 0; });
    runtime = std::move(runtime_);
    phase_ = Phase::idle;
  }
  // Done outside the mutex, because ending the engine waits for its open flows to be reported and
  // other callers would be held up meanwhile.
  runtime.reset();  // the engine ends every flow it relays
  if (completion) completion();
}

IdentityEvaluation TransparentProxyProviderLifecycleController::identityEvaluation(ProxyFlow& flow) {
  std::vector<AppRule> rules;
  {
    std::lock_guard lock(mutex_);
    // The rules are copied so that looking up the flow's source and matching it do not hold the
    // mutex; setAppRules() affects later evaluations only.
    rules = rules_;
  }
  return evaluate_identity(flow.source(), rules, *guard_);
}

void TransparentProxyProviderLifecycleController::setAppRules(std::vector<AppRule> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
}

std::shared_ptr<TransparentProxyFlowRuntime> TransparentProxyProviderLifecycleController::runtime() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}

kit::Result<std::shared_ptr<TransparentProxyFlowRuntime>> TransparentProxyProviderLifecycleController::running() const {
  auto r = runtime();
  if (!r) return kit::make_error("runtimeUnavailable", "No flow runtime is running.");
  return r;
}

bool TransparentProxyProviderLifecycleController::claimTCP(TcpFlowComponents components,
                                                           const std::optional<FlowEndpoint>&,
                                                           const FlowEndpoint& destination,
                                                           const std::optional<FlowSourceApp>& app) {
  auto r = runtime();
  // Admission is tested as well as the pointer, since stop() closes it while the runtime is still
  // in place and waiting for calls to leave.
  if (!r || !admitting_) return false;
  components.destination = destination;
  return r->claimTCP(std::move(components), app);
}

bool TransparentProxyProviderLifecycleController::claimUDP(UdpFlowComponents components,
                                                           const std::optional<FlowEndpoint>& localSource,
                                                           const std::optional<FlowSourceApp>& app) {
  auto r = runtime();
  if (!r || !admitting_) return false;
  // Without a local source, the one already in the components stays.
  if (localSource) components.localSource = *localSource;
  return r->claimUDP(std::move(components), app);
}

bool TransparentProxyProviderLifecycleController::claimAndCloseRawFlow(ProxyFlow& flow) { return flow.claimAndClose(); }

EngineNetworkResetOutcome TransparentProxyProviderLifecycleController::resetNetworkState(std::uint32_t interfaceIndex) {
  auto r = runtime();
  // With no runtime there is nothing to reset, which is reported as 3, the failed outcome.
  if (!r) return 3;
  return r->engine().resetNetworkState(interfaceIndex);
}

// Builds the replacement while the old runtime still serves, so a failing factory leaves
// everything as it was. After a swap, the flows of the old engine end with it.
void TransparentProxyProviderLifecycleController::rebuildRuntime(RuntimeFactory factory,
                                                                 std::function<void(bool)> completion) {
  if (!runtime() || !factory) {
    completion(false);
    return;
  }
  auto made = factory();
  if (!made.ok()) {
    completion(false);
    return;
  }
  std::shared_ptr<TransparentProxyFlowRuntime> old;
  bool swapped = false;
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock, as a stop() may have run while the factory worked. In that
    // case the new runtime is discarded and completion gets false.
    if (phase_ == Phase::running && runtime_) {
      old = std::exchange(runtime_, std::move(*made));
      swapped = true;
    }
  }
  // Released after the lock, for the same reason as in stop().
  old.reset();
  completion(swapped);
}

// The local r holds a reference to the runtime until the engine call has returned, so a concurrent
// stop() or rebuildRuntime() cannot destroy the engine during it.
#define TP_QUERY(expr)          \
  KIT_TRY(auto r, running());   \
  return r->engine().expr

kit::Result<kit::ProxySelectionState> TransparentProxyProviderLifecycleController::selectorSnapshot(const std::string& group) {
  TP_QUERY(selectorSnapshot(group));
}
kit::Result<kit::ProxySelectionState> TransparentProxyProviderLifecycleController::selectProxy(const std::string& group,
                                                                                              const std::string& member) {
  KIT_TRY(auto r, running());
  KIT_TRY_VOID(r->engine().selectProxy(group, member));
  // The snapshot comes from the same runtime that took the selection, even if a rebuild swaps it
  // in between.
  return r->engine().selectorSnapshot(group);
}
kit::Result<kit::ProxyLatencyState> TransparentProxyProviderLifecycleController::testProxyLatency(
    const std::string& group, const std::string& url, std::uint32_t timeout) {
  TP_QUERY(testLatency(group, url, timeout, false));
}
kit::Result<kit::ProxyLatencyState> TransparentProxyProviderLifecycleController::testActiveProxyLatency(
    const std::string& group, const std::string& url, std::uint32_t timeout) {
  TP_QUERY(testLatency(group, url, timeout, true));
}
kit::Result<kit::NetworkTelemetrySnapshot> TransparentProxyProviderLifecycleController::telemetrySnapshot(
    std::uint16_t maximumConnections) {
  TP_QUERY(telemetrySnapshot(maximumConnections));
}
kit::Result<void> TransparentProxyProviderLifecycleController::setRoutingMode(kit::RoutingMode mode) {
  TP_QUERY(setRoutingMode(mode));
}
kit::Result<std::uint64_t> TransparentProxyProviderLifecycleController::closeConnections(kit::ByteView request) {
  TP_QUERY(closeConnections(request));
}
#undef TP_QUERY

}  // namespace corvane::transparent

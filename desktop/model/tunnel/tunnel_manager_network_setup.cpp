// Network setup: make both engines' providers ready and their
// configurations exist once, up front, so connecting or switching engines
// later never stops for the system.
#include <algorithm>

#include "desktop/model/activation/activation_coordinator.h"
#include "desktop/model/activation/activation_policy.h"
#include "desktop/model/activation/status_probe.h"
#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/tunnel/network_setup_gate.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

using Engine = kit::NetworkEngineMode;
using Step = NetworkSetupStepState;
// The order matters beyond this loop list: networkSetupStepStates returns its states in it, and
// finishNetworkSetup reads index 0 as transparent and index 1 as tun.
constexpr Engine kEngines[] = {Engine::transparent, Engine::tun};

// The code with which the provider preferences report that the user did
// not allow a configuration to be added.
constexpr std::string_view kConfigurationPermissionDenied = "configurationPermissionDenied";

const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

// The result has one state per engine, in the order of kEngines; an engine without an entry is
// reported as checking.
std::vector<NetworkSetupStepState> TunnelManager::networkSetupStepStates() const {
  std::vector<NetworkSetupStepState> states;
  for (auto engine : kEngines) {
    auto it = networkSetupStates_.find(engine);
    states.push_back(it == networkSetupStates_.end() ? Step::of(Step::Kind::checking) : it->second);
  }
  return states;
}

void TunnelManager::setNetworkSetupState(Engine engine, NetworkSetupStepState state) {
  networkSetupStates_[engine] = std::move(state);
  emit networkSetupChanged();
}

Task<NetworkExtensionProbe> TunnelManager::probeExtension(Engine engine) {
  SystemExtensionStatusProbe::SubmitRequest submit;
  // With no registry, submit stays an empty function and is handed to the probe that way.
  if (auto* registry = extensionRegistry_) {
    submit = [registry](std::shared_ptr<ExtensionRequest> request) { registry->submit(std::move(request)); };
  }
  SystemExtensionStatusProbe::ExpectedBuild expected = bundledExtensionBuild_;
  if (!expected) {
    expected = [](const std::string& id) { return bundledExtensionBuild(bundledProvidersRoot(), id); };
  }
  SystemExtensionStatusProbe probe(scheduler_, std::move(submit), std::move(expected),
                                   std::string(bundle_identifier(engine)));
  co_return co_await probe.run(std::chrono::seconds(3));
}

// Steps aside while a setup run is active, because that run writes the same states. Engines
// without an entry are first announced as checking, so observers see both before the slower
// probes, which go one after the other.
Task<void> TunnelManager::refreshNetworkSetupStates() {
  if (isRunningNetworkSetup_) co_return;
  for (auto engine : kEngines) {
    if (!networkSetupStates_.contains(engine)) setNetworkSetupState(engine, Step::of(Step::Kind::checking));
  }
  for (auto engine : kEngines) {
    // A state of another kind, such as restartRequired, was left by a setup run and says more than
    // a probe could, so a refresh must not overwrite it.
    const auto kind = networkSetupStates_[engine].kind;
    if (kind != Step::Kind::checking && kind != Step::Kind::needsSetup && kind != Step::Kind::awaitingApproval &&
        kind != Step::Kind::ready)
      continue;
    const auto outcome = co_await probeExtension(engine);
    auto managers = co_await queryManagers(engine);
    // A failed query counts as no configuration, so the engine falls back to needsSetup instead of
    // showing an error here.
    const bool exists = managers.ok() && *managers;
    auto mapped = Step::Kind::needsSetup;
    // Ready needs both halves: an extension that is ready without a saved configuration still
    // gives needsSetup. Awaiting approval wins whether or not a configuration exists, and other
    // probe answers give needsSetup even if one does.
    if (outcome == NetworkExtensionProbe::ready) {
      mapped = exists ? Step::Kind::ready : Step::Kind::needsSetup;
    } else if (outcome == NetworkExtensionProbe::awaitingApproval) {
      mapped = Step::Kind::awaitingApproval;
    }
    setNetworkSetupState(engine, Step::of(mapped));
  }
}

Task<void> TunnelManager::runNetworkSetup() {
  if (isRunningNetworkSetup_) co_return;
  if (!refreshPrivacyConsent()) co_return;
  // Set before the first co_await, so a second call made while this one is suspended returns at
  // the check above.
  isRunningNetworkSetup_ = true;
  emit networkSetupChanged();

  std::vector<Engine> pending;
  std::string names;
  for (auto engine : kEngines) {
    auto it = networkSetupStates_.find(engine);
    // An engine that was never checked counts as needsSetup and is therefore attempted. Ready
    // engines and those whose retry is blocked are skipped; if that leaves none, the run passes
    // through with nothing to wait for.
    const auto state = it == networkSetupStates_.end() ? Step::of(Step::Kind::needsSetup) : it->second;
    if (state.isReady() || state.isRetryBlocked()) continue;
    pending.push_back(engine);
    if (!names.empty()) names += ",";
    names += engine_name(engine);
  }
  log().info("stage=networkSetup run engines=" + names);

  // Both activations run at once; their answers are taken in engine order.
  std::vector<OneShot<bool>> answers;
  for (auto engine : pending) {
    // The copy in the vector and the one given to the coroutine stand for the same answer, so
    // completing one wakes the wait on the other.
    OneShot<bool> answer;
    answers.push_back(answer);
    // The lambda captures nothing on purpose: a coroutine keeps its parameters in its own frame,
    // but captures would live in the lambda object, which is destroyed at the end of this
    // statement while the coroutine may still be suspended.
    [](TunnelManager& model, Engine engine, OneShot<bool> answer) -> Task<void> {
      const bool active = co_await model.activateSystemExtension(engine);
      answer.complete(active);
    }(*this, engine, answer).detach();
  }
  std::vector<Engine> activated;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // If tun finishes before transparent, its answer stays in its OneShot until the loop reaches
    // it, so taking them in order costs no extra time.
    auto wait = answers[i].wait();
    const bool active = co_await wait;
    if (active) activated.push_back(pending[i]);
  }
  // One configuration after the other, transparent first: at most one
  // prompt at a time.
  for (auto engine : kEngines) {
    // An engine whose activation failed gets no configuration and keeps the state that
    // activateSystemExtension gave it.
    if (std::find(activated.begin(), activated.end(), engine) != activated.end()) co_await createConfiguration(engine);
  }
  isRunningNetworkSetup_ = false;
  emit networkSetupChanged();
}

// Opens no settings itself but starts the setup run again; while one is active, runNetworkSetup
// returns at once.
Task<void> TunnelManager::openNetworkExtensionSettings() {
  log().info(std::string("stage=networkSetup askAgain running=") + flag(isRunningNetworkSetup_));
  co_await runNetworkSetup();
}

// On success the state is left unfinished, for createConfiguration to carry on to ready; on
// failure the final state is written here, before false is returned.
Task<bool> TunnelManager::activateSystemExtension(Engine engine) {
  setNetworkSetupState(engine, Step::of(Step::Kind::installing));
  std::optional<SystemExtensionActivationError> outcome;
  if (auto* registry = extensionRegistry_) {
    auto submit = [registry](std::shared_ptr<ExtensionRequest> request) { registry->submit(std::move(request)); };
    SystemExtensionActivationCoordinator::BundledVersion version = bundledExtensionVersion_;
    if (!version) version = [](const std::string& id) { return bundledExtensionVersion(bundledProvidersRoot(), id); };
    SystemExtensionActivationCoordinator coordinator(scheduler_, std::move(submit), std::move(version),
                                                     std::chrono::seconds(2));
    // The approval callback may arrive after the model is gone, so it holds only a weak reference
    // and checks it before touching this.
    std::weak_ptr<bool> weak = alive_;
    auto onApproval = [this, weak, engine] {
      if (auto alive = weak.lock(); alive && *alive) setNetworkSetupState(engine, Step::of(Step::Kind::awaitingApproval));
    };
    auto identifier = std::string(bundle_identifier(engine));
    outcome = co_await coordinator.activateReportingError(std::move(identifier), std::move(onApproval));
    if (!outcome) co_return true;
  } else {
    // Without a registry nothing can be submitted; an unknown framework error sends this case down
    // the same failure path as a real one.
    outcome = SystemExtensionActivationError::framework(RegistryError::of(RegistryErrorCode::unknown));
  }
  if (outcome->kind == SystemExtensionActivationError::Case::rebootRequired) {
    setNetworkSetupState(engine, Step::of(Step::Kind::restartRequired));
  } else {
    setNetworkSetupState(engine, Step::failure(outcome->errorDescription(), outcome->isRetryable()));
  }
  log().error("stage=networkSetup extension failed engine=" + std::string(engine_name(engine)));
  co_return false;
}

Task<void> TunnelManager::createConfiguration(Engine engine) {
  setNetworkSetupState(engine, Step::of(Step::Kind::configuring));
  kit::Error error;
  // Looking first keeps a repeated setup from adding a second configuration for the same engine.
  auto existing = co_await queryManagers(engine);
  if (existing.ok()) {
    if (*existing) {
      setNetworkSetupState(engine, Step::of(Step::Kind::ready));
      co_return;
    }
    auto manager = makeManager(engine, false);
    auto saved = co_await manager->saveToPreferences();
    if (saved.ok()) {
      setNetworkSetupState(engine, Step::of(Step::Kind::ready));
      co_return;
    }
    error = std::move(saved).error();
  } else {
    error = std::move(existing).error();
  }
  const bool denied = error.code == kConfigurationPermissionDenied;
  auto message = denied ? std::string("Permission to add the configuration was not given. Choose Retry, then Allow in "
                                      "the dialog.")
                        : error.description;
  // Both kinds of failure can be retried; only the denied permission replaces the system's
  // description with instructions.
  setNetworkSetupState(engine, Step::failure(std::move(message), true));
  log().error("stage=networkSetup configuration failed engine=" + std::string(engine_name(engine)) +
              " denied=" + flag(denied));
}

Task<void> TunnelManager::finishNetworkSetup() {
  const auto states = networkSetupStepStates();
  if (!canFinishNetworkSetup(states)) co_return;
  auto ready = [&](Engine engine) { return states[engine == Engine::transparent ? 0 : 1].isReady(); };
  // The stored engine changes only if it is not ready itself. With tun stored and only transparent
  // ready, the target is transparent; if neither is ready, the mode stays.
  if (!ready(networkEngineMode_)) {
    auto target = ready(Engine::transparent) ? Engine::transparent : ready(Engine::tun) ? Engine::tun : networkEngineMode_;
    if (target != networkEngineMode_) setNetworkEngineModeStored(target);
  }
  // Remembered before the flag is cleared, because the detach below depends on the old value.
  const bool firstRun = isNetworkSetupRequired_;
  isNetworkSetupRequired_ = false;
  (void)userDefaults_.set(kNetworkSetupCompletedKey, true);
  emit preferencesChanged();
  log().info(std::string("stage=networkSetup finished firstRun=") + flag(firstRun));
  using Kind = TunnelState::Kind;
  // A connection that is up or changing keeps its manager and state; detaching or moving to
  // loading here would cut the model off from it.
  if (state_.is(Kind::connecting) || state_.is(Kind::connected) || state_.is(Kind::recovering) ||
      state_.is(Kind::disconnecting))
    co_return;
  // After a later run the manager held so far may belong to the engine just replaced, so it is let
  // go before prepare.
  if (!firstRun) detachManager();
  transition(TunnelState::of(Kind::loading));
  co_await prepare();
}

}  // namespace app

// Provider managers and engine mode: finding, making and loading the saved
// configuration of an engine, stopping the other engine's, and switching
// engines offline or live with rollback.
#include "desktop/model/tunnel/tunnel_manager.h"

#include "desktop/model/runtime/co_try.h"
#include "desktop/model/runtime/one_shot.h"
#include "kit/codecs/provider_configuration.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;

std::string_view server_address(kit::NetworkEngineMode mode) {
  return mode == kit::NetworkEngineMode::tun ? "Local packet tunnel" : "Local transparent proxy";
}

// A configuration without a protocol or bundle identifier belongs to neither engine, and so is
// passed over rather than treated as an error.
bool belongs_to(const ProviderManager& manager, kit::NetworkEngineMode engine) {
  const auto& p = manager.protocolConfiguration;
  return p && p->isTunnelProviderProtocol && p->providerBundleIdentifier &&
         *p->providerBundleIdentifier == bundle_identifier(engine);
}

// Relies on the numeric order of the status values: whatever ranks above disconnected counts as
// active. A missing manager or connection counts as inactive.
bool above_disconnected(const std::shared_ptr<ProviderManager>& manager) {
  return manager && manager->connection() &&
         status_raw(manager->connection()->status()) > status_raw(ProviderStatus::disconnected);
}

}  // namespace

// Looks up the saved configuration of one engine, the selected one unless another is named.
// Callers must tell three results apart: an error, success with a null pointer when none is saved,
// and success with the manager.
Task<kit::Result<std::shared_ptr<ProviderManager>>> TunnelManager::queryManagers(
    std::optional<kit::NetworkEngineMode> requested) {
  const auto engine = requested.value_or(networkEngineMode_);
  log().info("stage=queryManagers begin engine=" + std::string(engine_name(engine)));
  auto preferences = providerPreferences_;
  auto loaded = co_await preferences->loadAll(manager_class(engine));
  if (!loaded.ok()) co_return std::move(loaded).error();
  std::vector<std::shared_ptr<ProviderManager>> matching;
  for (auto& m : *loaded) {
    if (belongs_to(*m, engine)) matching.push_back(m);
  }
  log().info("stage=queryManagers success total=" + std::to_string(loaded->size()) +
             " matching=" + std::to_string(matching.size()));
  // Two matches are refused because nothing here says which one to use. Of three loaded
  // configurations with one matching, that one is returned; with two matching, the call fails.
  if (matching.size() > 1) {
    log().error("stage=queryManagers failed reason=duplicates");
    co_return tunnel_errors::duplicateConfigurations();
  }
  if (matching.empty()) co_return std::shared_ptr<ProviderManager>();
  co_return matching.front();
}

// Builds the configuration in memory only; the caller has to save it. An IPv6 setting that is not
// known yet counts as off.
std::shared_ptr<ProviderManager> TunnelManager::makeManager(kit::NetworkEngineMode engine, bool enabled) {
  auto manager = providerPreferences_->makeManager(manager_class(engine));
  ProviderProtocol protocol;
  protocol.providerBundleIdentifier = std::string(bundle_identifier(engine));
  protocol.serverAddress = std::string(server_address(engine));
  protocol.providerConfiguration = kit::TunnelProviderConfigurationCodec::setting(
      routingMode_, localProxySettingsFor(engine), activeProfileIPv6.value_or(false), std::nullopt);
  manager->protocolConfiguration = std::move(protocol);
  manager->localizedDescription = std::string(kit::AppConstants::localizedDescription);
  manager->isEnabled = enabled;
  return manager;
}

// Returns the engine's saved manager, or makes, saves and reloads a new one. It does not attach
// the result; that is left to the caller.
Task<kit::Result<std::shared_ptr<ProviderManager>>> TunnelManager::loadOrCreateManager() {
  log().info("stage=loadOrCreateManager begin engine=" + std::string(engine_name(networkEngineMode_)));
  // Checked before the query, so no configuration is created before the disclosure has been
  // accepted.
  if (!privacyConsentStore_.hasAccepted(kCurrentPrivacyDisclosureVersion)) {
    co_return kit::make_error("privacyConsentRequired", "Accept the privacy disclosure before connecting.");
  }
  log().info("stage=loadExistingManager begin");
  auto found = co_await queryManagers(std::nullopt);
  if (!found.ok()) co_return std::move(found).error();
  if (*found) {
    log().info("stage=loadExistingManager success result=existing");
    co_return *found;
  }
  log().info("stage=loadExistingManager success result=none");
  auto manager = makeManager(networkEngineMode_, true);
  log().info("stage=createManager save begin");
  auto saved = co_await manager->saveToPreferences();
  if (!saved.ok()) co_return std::move(saved).error();
  log().info("stage=createManager save success");
  log().info("stage=createManager reload begin");
  // Loaded back after the save, so the manager handed out holds the configuration as stored.
  auto reloaded = co_await manager->loadFromPreferences();
  if (!reloaded.ok()) co_return std::move(reloaded).error();
  log().info("stage=createManager reload success");
  co_return manager;
}

Task<void> TunnelManager::deactivateOpposingTunnel(kit::NetworkEngineMode engine) {
  const auto opposing = engine == kit::NetworkEngineMode::tun ? kit::NetworkEngineMode::transparent
                                                              : kit::NetworkEngineMode::tun;
  auto preferences = providerPreferences_;
  auto loaded = co_await preferences->loadAll(manager_class(opposing));
  // Best effort: a failed lookup is logged and the caller goes on, since this returns no result.
  if (!loaded.ok()) {
    log().error("stage=deactivateOpposing failed reason=" + loaded.error().description);
    co_return;
  }
  for (auto& m : *loaded) {
    auto* connection = m->connection();
    if (!connection) continue;
    // No engine mode uses the other provider now: it ends once stopped.
    auto status = connection->status();
    if (status != ProviderStatus::invalid && status != ProviderStatus::disconnected) {
      log().info("stage=deactivateOpposing stopVPNTunnel opposing=" + m->localizedDescription);
      connection->stopTunnel();
    }
    connection->retire();
  }
}

// Asks the attached manager's provider for its last disconnect error and waits at most two
// seconds. It must run while the manager in question is still attached. An error not classified as
// a reported cause is treated as no answer.
Task<std::optional<kit::Error>> TunnelManager::reportedStopCause() {
  auto* connection = manager_ ? manager_->connection() : nullptr;
  if (!connection) co_return std::nullopt;
  OneShot<std::optional<kit::Error>> answer;
  // A provider that never answers names no cause.
  const auto timer = scheduler_.schedule(2s, [answer] { answer.complete(std::nullopt); });
  connection->fetchLastDisconnectError([answer](std::optional<kit::Error> error) { answer.complete(std::move(error)); });
  auto wait = answer.wait();
  auto error = co_await wait;
  scheduler_.cancel(timer);
  if (classify_disconnect_error(error) != ProviderDisconnectErrorKind::reportedCause) co_return std::nullopt;
  co_return error;
}

// Without an active connection, stores the new mode and prepares again. With one, it hands the
// reconnect coordinator four steps (stop, prepare, start, wait); for a rollback the prepare step
// runs again with the previous engine. A call that names the current engine, or comes during a
// switch, does nothing.
Task<void> TunnelManager::setNetworkEngineMode(kit::NetworkEngineMode target) {
  if (isSwitchingNetworkEngine_ || target == networkEngineMode_ || !canChangeNetworkEngine()) co_return;
  auto alive = alive_;
  const auto previous = networkEngineMode_;
  const auto kind = state_.kind;
  // The provider is asked as well as the state, so one still running behind a model that shows no
  // connection takes the live path.
  const bool active = kind == Kind::connecting || kind == Kind::connected || kind == Kind::recovering ||
                      above_disconnected(manager_);
  // The running session's mode is carried over, so a routing setting changed since it began does
  // not slip in with the engine switch.
  const auto switchRoutingMode = sessionRoutingMode_.value_or(routingMode_);

  // Set before the first suspension: a second call then returns at the guard at the top.
  isSwitchingNetworkEngine_ = true;
  setNetworkEngineMessage(active ? std::optional<std::string>("Switching network engine\u2026") : std::nullopt, false);

  if (!active) {
    detachManager();
    // Must come before prepare, since loadOrCreateManager looks up the configuration of the stored
    // mode.
    setNetworkEngineModeStored(target);
    transition(TunnelState::of(Kind::loading));
    co_await prepare();
    if (!*alive) co_return;
    setNetworkEngineMessage("Network engine updated.", false);
  } else {
    transition(TunnelState::of(Kind::connecting));
    connectedSince_.reset();
    emit sessionChanged();
    cancelConnectionReadiness();
    // A retry left pending could start a connection of its own while the coordinator is stopping
    // and starting providers.
    cancelAutomaticReconnect("switchingEngine");
    stopTelemetryPolling();

    // The launch snapshot the prepare step makes and the start step sends.
    auto slot = std::make_shared<std::optional<kit::Bytes>>();
    // Why the new engine's provider stopped, when it said so.
    auto cause = std::make_shared<std::optional<kit::Error>>();

    // The stop is sent only to an active provider, but the wait of up to eight seconds always
    // follows, so one that is already stopping is waited for too.
    NetworkEngineReconnectCoordinator::Stop stop = [this]() -> Task<bool> {
      if (above_disconnected(manager_)) manager_->connection()->stopTunnel();
      co_return co_await waitUntilStopped(8s);
    };
    NetworkEngineReconnectCoordinator::Prepare prepareStep = [this, previous, target, switchRoutingMode, slot,
                                                              cause](bool rollback) -> Task<kit::Result<void>> {
      const auto mode = rollback ? previous : target;
      // disconnect cancels the coordinator while these steps are suspended. The check is repeated
      // between them so a cancelled switch returns early instead of attaching or configuring
      // another provider.
      APP_CO_TRY_VOID(engineReconnect_.checkActive());
      // The new engine's manager is still attached: ask its provider why
      // it stopped before the previous engine's replaces it.
      if (rollback) *cause = co_await reportedStopCause();
      APP_CO_TRY_VOID(engineReconnect_.checkActive());
      releaseManager();
      // On a rollback this puts the previous mode back, so the setting again names the engine
      // being started.
      setNetworkEngineModeStored(mode);
      // Approval can come long after this step. The weak pointer keeps the flag from being held by
      // the callback, which does nothing once the manager is gone.
      std::weak_ptr<bool> weak = alive_;
      auto onApproval = [this, weak] {
        if (auto a = weak.lock(); a && *a) {
          systemExtensionApprovalRequired_ = true;
          emit networkEngineChanged();
          failureContext_ = kit::ConnectionFailureContext::networkConfiguration;
        }
      };
      auto identifier = std::string(bundle_identifier(mode));
      auto activated = co_await systemExtensionActivator_.activate(std::move(identifier), std::move(onApproval));
      if (!activated.ok()) co_return std::move(activated).error();
      APP_CO_TRY_VOID(engineReconnect_.checkActive());
      co_await deactivateOpposingTunnel(mode);
      APP_CO_TRY_VOID(engineReconnect_.checkActive());
      auto loaded = co_await loadOrCreateManager();
      if (!loaded.ok()) co_return std::move(loaded).error();
      APP_CO_TRY_VOID(engineReconnect_.checkActive());
      // Attached before the remaining steps, so that if this engine fails to connect, the rollback
      // can ask its provider for the cause through manager_.
      attachManager(*loaded);
      auto resources = co_await prepareRuntimeResources(switchRoutingMode);
      if (!resources.ok()) co_return std::move(resources).error();
      APP_CO_TRY_VOID(engineReconnect_.checkActive());
      auto attached = *loaded;
      auto localProxy = providerLocalProxySettings();
      auto persisted = co_await persistProviderConfiguration(switchRoutingMode, localProxy, std::move(attached));
      if (!persisted.ok()) co_return std::move(persisted).error();
      APP_CO_TRY_VOID(engineReconnect_.checkActive());
      *slot = std::move(resources->payload);
      co_return kit::ok();
    };
    // The slot is read when the step runs, not when it is made. A rollback's prepare has by then
    // replaced the failed engine's snapshot with its own.
    NetworkEngineReconnectCoordinator::Start start = [this, slot]() { return startProviderTunnel(*slot); };
    NetworkEngineReconnectCoordinator::WaitUntilConnected wait = [this]() -> Task<bool> {
      co_return co_await waitForProviderStatus(ProviderStatus::connected, 10s);
    };

    // The outcome has three branches below: a connection, on the new engine or the restored one; a
    // cancellation; or a failure of both engines.
    auto outcome = co_await engineReconnect_.run(std::move(stop), std::move(prepareStep), std::move(start), std::move(wait));
    if (!*alive) co_return;
    if (outcome.ok()) {
      const bool rolledBack = *outcome == NetworkEngineReconnectCoordinator::Outcome::restoredPrevious;
      std::optional<kit::Date> date;
      if (manager_ && manager_->connection()) date = manager_->connection()->connectedDate();
      // The provider's own date is preferred; the present time stands in when it gives none.
      connectedSince_ = date ? date : std::optional<kit::Date>(scheduler_.wall_now());
      sessionRoutingMode_ = switchRoutingMode;
      // Records the engine actually running, which after a rollback is the previous one.
      sessionNetworkEngineMode_ = rolledBack ? previous : target;
      emit sessionChanged();
      transition(TunnelState::of(Kind::connected));
      startTelemetryPollingIfNeeded();
      if (rolledBack && *cause) {
        // Shown where the user switched, as a direct connect shows it.
        EngineSwitchFailure failure{
            target, previous,
            describe_connection_error(**cause, previous == kit::NetworkEngineMode::transparent).description};
        log().error("stage=networkEngineSwitch rolledBack cause=" + (*cause)->code + ": " + (*cause)->description);
        auto text = engine_switch_failure_text(failure);
        setNetworkEngineMessage(std::move(text), true, std::move(failure));
      } else if (rolledBack) {
        setNetworkEngineMessage("The new network engine could not connect. The previous engine was restored.", true);
      } else {
        setNetworkEngineMessage("Network engine switched without manual disconnection.", false);
      }
    } else if (outcome.error().code == "cancelled") {
      // A cancelled switch is not reported as a failure. The provider is stopped in case its start
      // had already gone out.
      if (manager_ && manager_->connection()) manager_->connection()->stopTunnel();
    } else {
      // Armed before the stop is sent, so a provider that does not react is covered from the
      // beginning.
      armDisconnectionWatchdog(true);
      if (manager_ && manager_->connection()) manager_->connection()->stopTunnel();
      setNetworkEngineMessage("The new network engine and automatic rollback both failed.", true);
      recordFailure(kit::ConnectionFailureContext::providerStoppedEarly, outcome.error());
    }
  }

  isSwitchingNetworkEngine_ = false;
  emit networkEngineChanged();
  // A recorded failure is left standing; updateState is skipped so that it cannot replace the
  // failed state with one drawn from the provider.
  if (!state_.is(Kind::failed)) {
    if (manager_ && manager_->connection()) {
      // The remembered status is brought up to the provider's present one before updateState runs,
      // since it may date from before the switch.
      lastObservedProviderStatus_ = manager_->connection()->status();
    } else {
      lastObservedProviderStatus_.reset();
    }
    updateState();
  }
}

}  // namespace app

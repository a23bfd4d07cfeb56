/*
 * Sets up the connection model, restores its preferences, publishes its state and runs its
 * preparation and termination sequences. State changes go through transition, which logs, records
 * and signals them, while the gates and status texts work on a copy of the model's flags.
 * Preparation is a chain of awaited steps: consent, bypass rules, provider activation, manager,
 * then startup restore. Because the model can be destroyed during an await, the longer coroutines
 * hold a copy of alive_ and check it after resuming, before they touch a member. Termination saves
 * the connection intent first, then cancels pending work and stops the tunnel.
 */
#include "desktop/model/tunnel/tunnel_manager.h"

#include "desktop/model/lifecycle/network_path.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/selection/model_proxy_selection_services.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "kit/policies/network_settings_plan.h"
#include "kit/routing/domestic_routing_optimizer.h"
#include "kit/values/active_profile.h"

namespace app {

std::string_view engine_name(kit::NetworkEngineMode mode) {
  return mode == kit::NetworkEngineMode::tun ? "tun" : "transparent";
}

// A missing value, a value of another type and any other text all give transparent; the comparison
// is exact, so "TUN" does too.
kit::NetworkEngineMode engine_from_stored_text(const std::optional<kit::DefaultsValue>& stored) {
  if (stored) {
    if (auto* text = std::get_if<std::string>(&*stored); text && *text == "tun") return kit::NetworkEngineMode::tun;
  }
  return kit::NetworkEngineMode::transparent;
}

// This mapping and manager_class must agree on the engine: preparation activates the provider
// named here before it loads a manager.
std::string_view bundle_identifier(kit::NetworkEngineMode mode) {
  return mode == kit::NetworkEngineMode::tun ? kit::AppConstants::tunnelBundleIdentifier
                                             : kit::AppConstants::transparentProxyBundleIdentifier;
}

ProviderManagerClass manager_class(kit::NetworkEngineMode mode) {
  return mode == kit::NetworkEngineMode::tun ? ProviderManagerClass::tunnelProvider
                                             : ProviderManagerClass::transparentProxy;
}


const kit::Logger& TunnelManager::log() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appRuntime);
  return logger;
}

// Members are built in the order the header declares them, not the order of this list. The stores
// need userDefaults_ bound before them, and latency_ and telemetry_ take references to the
// features built before them, so keep those declarations in order.
TunnelManager::TunnelManager(Inputs inputs, QObject* parent)
    : QObject(parent),
      scheduler_(inputs.scheduler),
      userDefaults_(inputs.userDefaults),
      providerPreferences_(std::move(inputs.providerPreferences)),
      systemExtensionActivator_(inputs.systemExtensionActivator),
      profileCompiler_(std::move(inputs.profileCompiler)),
      runtimeResources_(std::move(inputs.runtimeResources)),
      runInBackground_(std::move(inputs.runInBackground)),
      stopLANProxyServer_(std::move(inputs.stopLANProxyServer)),
      privacyConsentStore_(userDefaults_),
      routingModePreferenceStore_(userDefaults_),
      localProxySettingsStore_(userDefaults_),
      connectionIntentStore_(userDefaults_),
      selection_(std::make_unique<ProxySelectionModel>(*this)),
      latency_(std::make_unique<ProxyLatencyModel>(*this, *selection_)),
      telemetry_(std::make_unique<TelemetryModel>(*this, *selection_, *latency_)),
      statistics_(std::make_unique<TrafficStatisticsModel>(*this)) {
  wireTelemetryFeatures();
  // Polls repeat the same failure: the views hear of it when it changes.
  auto listenerFailureMoved = [this] {
    auto now = listenerFailure();
    if (now == shownListenerFailure_) return;
    // Stored before the signal, so a poll repeating the same failure compares equal and stays
    // quiet.
    shownListenerFailure_ = std::move(now);
    emit listenerFailureChanged();
  };
  QObject::connect(telemetry_.get(), &TelemetryModel::snapshotChanged, this, listenerFailureMoved);
  // Leaving the connected state ends the notice without any new telemetry snapshot, so state
  // changes must trigger the comparison as well.
  QObject::connect(this, &TunnelManager::stateChanged, this, listenerFailureMoved);
  // Values kept in stores and preferences; a missing or wrongly typed one
  // gives its default, and construction never fails.
  localProxySettings_ = localProxySettingsStore_.load().value_or(kit::LocalProxySettings::defaults());
  isAutomaticRoutingResourceUpdateEnabled_ = readBoolPreference("Corvane.AutomaticRoutingResourceUpdate", true);
  closesConnectionsOnProxySwitch_ = readBoolPreference("closesConnectionsOnProxySwitch", true);
  testsLatencyWhenProxiesOpen_ = readBoolPreference("testsLatencyWhenProxiesOpen", false);
  isTrafficStatisticsEnabled_ = readBoolPreference("trafficStatisticsEnabled", false);
  isDomesticOptimizationEnabled = kit::DomesticRoutingOptimizer::isEnabled(userDefaults_);
  networkEngineMode_ = engine_from_stored_text(userDefaults_.object(kNetworkEngineModeKey));
  routingMode_ = routingModePreferenceStore_.load().value_or(kit::RoutingMode::rule);
  persistsRoutingModeSelection_ = true;
  hasAcceptedPrivacyDisclosure_ = privacyConsentStore_.hasAccepted(kCurrentPrivacyDisclosureVersion);

  if (!runInBackground_) {
    // The runner captures the scheduler's address instead of the model, so a copy of it does not
    // depend on the model's lifetime. The scheduler must outlive the work.
    Scheduler* scheduler = &scheduler_;
    runInBackground_ = [scheduler](std::function<kit::Result<LaunchPreparation>()> work) {
      return runDetached(*scheduler, std::move(work));
    };
  }
  runsStoreWorkInline_ = inputs.runsStoreWorkInline;
  extensionRegistry_ = inputs.extensionRegistry;
  bundledExtensionVersion_ = std::move(inputs.bundledExtensionVersion);
  bundledExtensionBuild_ = std::move(inputs.bundledExtensionBuild);
  networkPathSatisfied_ = inputs.networkPathSatisfied ? std::move(inputs.networkPathSatisfied)
                                                      : std::function<bool()>(system_network_path_satisfied);
  proxySelection_ = inputs.proxySelection;
  // An injected service is borrowed; the fallback is owned by ownProxySelection_, and
  // proxySelection_ points at whichever is in use.
  if (!proxySelection_) {
    ownProxySelection_ = std::make_unique<ModelProxySelectionServices>(*this);
    proxySelection_ = ownProxySelection_.get();
  }
  qualityProbeURL_ = inputs.qualityProbeURL.empty() ? std::string(kStandardQualityProbeURL) : inputs.qualityProbeURL;
  // The gate receives the model itself, so it is asked after the preferences, the engine mode and
  // consent have been read.
  isNetworkSetupRequired_ = inputs.evaluateNetworkSetupGate ? inputs.evaluateNetworkSetupGate(*this) : false;
  // state_ already starts as loading, so with consent given this neither logs nor signals; without
  // consent it moves to privacyConsentRequired.
  transition(TunnelState::of(hasAcceptedPrivacyDisclosure_ ? TunnelState::Kind::loading
                                                         : TunnelState::Kind::privacyConsentRequired));
}

// Suspended coroutines and callbacks share the flag behind alive_. Setting it to false first tells
// them to stop before using a model that is gone.
TunnelManager::~TunnelManager() {
  *alive_ = false;
  // Sleeping timers of the model end at their next turn.
  if (automaticReconnect_) automaticReconnect_->cancel();
  if (startupRestore_) startupRestore_->cancel();
  removeStatusObserver();
  // The preferences object is shared and may outlive the model, so the observer has to be taken
  // off it here.
  if (configurationObserver_) providerPreferences_->configurationChanged.remove(*configurationObserver_);
}

// The result of the write is ignored: the new value holds for this run even if it could not be
// stored. The two setters below work the same way.
void TunnelManager::setClosesConnectionsOnProxySwitch(bool closes) {
  closesConnectionsOnProxySwitch_ = closes;
  (void)userDefaults_.set("closesConnectionsOnProxySwitch", kit::DefaultsValue(closes));
  emit preferencesChanged();
}

void TunnelManager::setDomesticOptimizationEnabled(bool enabled) {
  isDomesticOptimizationEnabled = enabled;
  (void)kit::DomesticRoutingOptimizer::setEnabled(userDefaults_, enabled);
  emit preferencesChanged();
}

void TunnelManager::setTestsLatencyWhenProxiesOpen(bool tests) {
  testsLatencyWhenProxiesOpen_ = tests;
  (void)userDefaults_.set("testsLatencyWhenProxiesOpen", kit::DefaultsValue(tests));
  emit preferencesChanged();
}

// The stored type must be bool. The text "true", for example, gives the fallback and is not
// converted.
bool TunnelManager::readBoolPreference(std::string_view key, bool fallback) const {
  auto value = userDefaults_.object(key);
  if (!value) return fallback;
  if (auto* b = std::get_if<bool>(&*value)) return *b;
  return fallback;
}

// Moves the state and tells the rest of the application. The log line and diagnostic event depend
// on the event code, the signal on the whole state. Going from one failure message to another
// therefore signals without a second event, and setting an equal state does nothing visible.
void TunnelManager::transition(TunnelState state) {
  auto previous = std::exchange(state_, std::move(state));
  // Entering a failed state keeps the earlier context, so a caller that reports a new failure sets
  // its own context after the transition.
  if (!state_.is(TunnelState::Kind::failed)) failureContext_.reset();
  // Two failures share one event code: a new message publishes only.
  if (event_code(previous.kind) != event_code(state_.kind)) {
    log().info("stage=stateTransition from=" + std::string(event_code_text(previous.kind)) +
               " to=" + std::string(event_code_text(state_.kind)));
    diagnosticEvents_.record(event_code(state_.kind), scheduler_.wall_now());
  }
  if (previous != state_) emit stateChanged();
}

QString TunnelManager::sessionRoutingModeText() const {
  return sessionRoutingMode_ ? QString::fromUtf8(kit::routing_mode_name(*sessionRoutingMode_).data()) : QString();
}

// Taking data() without a length is valid because engine_name returns string literals, which end
// in a null character.
QString TunnelManager::sessionNetworkEngineModeText() const {
  return sessionNetworkEngineMode_ ? QString::fromUtf8(engine_name(*sessionNetworkEngineMode_).data()) : QString();
}

void TunnelManager::setNetworkEngineModeStored(kit::NetworkEngineMode mode) {
  networkEngineMode_ = mode;
  (void)userDefaults_.set(kNetworkEngineModeKey, std::string(engine_name(mode)));
  emit networkEngineChanged();
}

// Replaces the whole message line. The failure argument defaults to none, so a later message
// without one also clears the last engine-switch failure.
void TunnelManager::setNetworkEngineMessage(std::optional<std::string> message, bool isError,
                                            std::optional<EngineSwitchFailure> failure) {
  networkEngineMessage_ = std::move(message);
  networkEngineMessageIsError_ = isError;
  engineSwitchFailure_ = std::move(failure);
  emit networkEngineChanged();
}

std::string TunnelManager::newID() { return kit::make_uuid(); }

std::optional<ListenerFailureNotice> TunnelManager::listenerFailure() const {
  // The last snapshot can still list failed listeners after a disconnect; the state check keeps
  // them from being shown.
  if (!state().is(TunnelState::Kind::connected)) return std::nullopt;
  return listener_failure_notice(telemetry_->snapshot().failedListeners);
}

const std::vector<TunnelManager::Notifier>& TunnelManager::connectionStateSignals() {
  static const std::vector<Notifier> notifiers = {
      &TunnelManager::stateChanged,          &TunnelManager::networkEngineChanged,
      &TunnelManager::sessionChanged,        &TunnelManager::preferencesChanged,
      &TunnelManager::networkSetupChanged,   &TunnelManager::routingResourcesChanged,
      &TunnelManager::proxyRoutesChanged,    &TunnelManager::connectionGatesChanged,
      &TunnelManager::listenerFailureChanged};
  return notifiers;
}

// The flag is chosen by member pointer, so one function serves all the operations. Setting
// isUpdatingRoutingMode to true twice signals once.
void TunnelManager::setOperation(bool OperationFlags::*flag, bool running) {
  if (operations_.*flag == running) return;
  operations_.*flag = running;
  emit connectionGatesChanged();
}

// Takes a plain copy, so the gate and text functions work on values from one moment and need no
// access to the model.
ConnectionGateInputs TunnelManager::gateInputs() const {
  ConnectionGateInputs in;
  // Copies the whole OperationFlags base at once; a flag added to that struct reaches the gates
  // without another line here.
  static_cast<OperationFlags&>(in) = operations_;
  in.state = state_;
  in.systemExtensionApprovalRequired = systemExtensionApprovalRequired_;
  in.isSwitchingNetworkEngine = isSwitchingNetworkEngine_;
  in.isNetworkSetupRequired = isNetworkSetupRequired_;
  in.hasAcceptedPrivacyDisclosure = hasAcceptedPrivacyDisclosure_;
  in.hasActiveProfile = activeProfile_.has_value();
  in.isAutomaticRouteRecovering = isAutomaticRouteRecovering;
  in.isUpdatingRoutingResources = isUpdatingRoutingResources_;
  in.isPreparing = isPreparing_;
  // Relies on the numeric order of the raw statuses: those above disconnected count as active. No
  // manager or no connection counts as inactive.
  in.providerActive = manager_ && manager_->connection() &&
                      status_raw(manager_->connection()->status()) > status_raw(ProviderStatus::disconnected);
  in.hasProxySelectionRequests = !proxySelectionRequests_.empty();
  in.failureContext = failureContext_;
  in.usesTunEngine = networkEngineMode_ == kit::NetworkEngineMode::tun;
  in.loopbackProxyEnabled = localProxySettings_.loopbackProxyEnabled;
  in.allowLAN = localProxySettings_.allowLAN;
  return in;
}

// Reads the store again instead of trusting the cached flag. Missing consent moves the state to
// privacyConsentRequired; given consent leaves the state as it is, for the caller to move on.
bool TunnelManager::refreshPrivacyConsent() {
  hasAcceptedPrivacyDisclosure_ = privacyConsentStore_.hasAccepted(kCurrentPrivacyDisclosureVersion);
  emit preferencesChanged();
  if (!hasAcceptedPrivacyDisclosure_) transition(TunnelState::of(TunnelState::Kind::privacyConsentRequired));
  return hasAcceptedPrivacyDisclosure_;
}

Task<void> TunnelManager::acceptPrivacyDisclosure() {
  (void)privacyConsentStore_.accept(kCurrentPrivacyDisclosureVersion);
  hasAcceptedPrivacyDisclosure_ = true;
  emit preferencesChanged();
  // prepare would return at once while the network setup is required, so the state goes to
  // disconnected and the setup steps are probed instead.
  if (isNetworkSetupRequired_) {
    transition(TunnelState::of(TunnelState::Kind::disconnected));
    co_await refreshNetworkSetupStates();
    co_return;
  }
  transition(TunnelState::of(TunnelState::Kind::loading));
  // prepare asks the consent store again, so if the store does not report the consent, the state
  // returns to privacyConsentRequired.
  co_await prepare();
}

kit::BypassPolicy TunnelManager::sanitizedBypassPolicy(const kit::BypassPolicy& policy) {
  kit::BypassPolicy kept;
  for (const auto& rule : policy.rules) {
    // Rules of other kinds carry no address range and are kept unchanged.
    if (rule.kind == kit::BypassRule::Kind::ipv4Network || rule.kind == kit::BypassRule::Kind::ipv6Network) {
      // The address is the first non-empty part before a "/".
      std::string_view value = rule.destination;
      while (value.starts_with('/')) value.remove_prefix(1);
      const auto address = value.substr(0, value.find('/'));
      if (kit::PacketTunnelNetworkSettingsPlan::isVirtualOverlayRoute(address)) continue;
    }
    kept.rules.push_back(rule);
  }
  return kept;
}

// Brings the model from consent to an attached manager. Each failing step ends it through fail
// with manager_ still empty, so a later call can try again; once a manager is attached, further
// calls return at the first check.
Task<void> TunnelManager::prepare() {
  auto alive = alive_;
  // The consent check comes first because it also publishes its result. isPreparing_ turns away a
  // second call that arrives while this one is suspended.
  if (!refreshPrivacyConsent() || isNetworkSetupRequired_ || manager_ || isPreparing_) co_return;
  isPreparing_ = true;

  // Common exit for failed steps. It must clear isPreparing_, or no later preparation could start,
  // and it signals the gates because they read that flag.
  auto fail = [this](const kit::Error& error) {
    systemExtensionApprovalRequired_ = false;
    emit networkEngineChanged();
    recordFailure(kit::ConnectionFailureContext::networkConfiguration, error);
    isPreparing_ = false;
    emit connectionGatesChanged();
  };

  // The bypass rules, once per process, cleaned of ranges the tunnel
  // itself uses; a cleaned policy is saved back once. A model without
  // stores has none to load.
  if (!hasLoadedBypassPolicy_ && runtimeResources_) {
    // Captures the shared pointer to the services, not the model: the work may run on another
    // thread and must keep them alive even if the model is destroyed meanwhile.
    auto load = [services = runtimeResources_] { return services->storedBypassPolicy(); };
    auto loading = offMain(std::move(load));
    auto loaded = co_await loading;
    if (!*alive) co_return;
    if (!loaded.ok()) {
      fail(loaded.error());
      co_return;
    }
    bypassPolicy = sanitizedBypassPolicy(*loaded);
    // Set after a successful load, so a failed read is tried again by the next preparation while a
    // good one is not repeated.
    hasLoadedBypassPolicy_ = true;
    emit preferencesChanged();
    // Cleaning only drops rules, so comparing sizes is enough to detect a change: five loaded and
    // three kept logs removed=2 and saves.
    if (bypassPolicy.rules.size() != loaded->rules.size()) {
      log().info("stage=prepare bypassPolicy sanitized removed=" +
                 std::to_string(loaded->rules.size() - bypassPolicy.rules.size()));
      // Detached, so the preparation does not wait for this write and its failure cannot stop a
      // connect.
      saveSanitizedBypassPolicy(bypassPolicy).detach();
    }
  }

  // The selected engine's provider must be installed and allowed first;
  // the system may ask the user to approve it meanwhile.
  std::weak_ptr<bool> weak = alive_;
  // The activator may call this after the model is gone, so it holds a weak handle and checks both
  // that the flag still exists and that it is true.
  auto onApproval = [this, weak] {
    auto a = weak.lock();
    if (!a || !*a) return;
    systemExtensionApprovalRequired_ = true;
    emit networkEngineChanged();
    transition(TunnelState::failed("Approve the Corvane network extension to continue."));
    // transition leaves the context alone for a failed state, so it has to be set here for the
    // recovery advice to match.
    failureContext_ = kit::ConnectionFailureContext::networkConfiguration;
  };
  auto identifier = std::string(bundle_identifier(networkEngineMode_));
  auto activated = co_await systemExtensionActivator_.activate(std::move(identifier), std::move(onApproval));
  if (!*alive) co_return;
  if (!activated.ok()) {
    fail(activated.error());
    co_return;
  }
  systemExtensionApprovalRequired_ = false;
  emit networkEngineChanged();
  co_await deactivateOpposingTunnel(networkEngineMode_);
  if (!*alive) co_return;

  auto loaded = co_await loadOrCreateManager();
  if (!*alive) co_return;
  if (!loaded.ok()) {
    fail(loaded.error());
    co_return;
  }
  attachManager(*loaded);
  observeConfigurationChanges();
  // Runs after the manager is attached, so the check below reads a state that takes the provider
  // into account.
  updateState();
  // Disconnected at launch: a due subscription is not left for the update
  // loop's first check, a quarter of an hour later.
  if (state_.is(TunnelState::Kind::disconnected) && updateActiveSubscriptionIfDue) {
    auto updating = updateActiveSubscriptionIfDue();
    co_await updating;
    if (!*alive) co_return;
  }
  // Cleared before startup restore begins, so the gates no longer report a preparation when the
  // restore considers connecting.
  isPreparing_ = false;
  emit connectionGatesChanged();
  co_await beginStartupRestoreIfNeeded();
}

// Takes the policy by value because the caller detaches this task and goes on; a reference could
// dangle by the time the write runs. A failure is only logged.
Task<void> TunnelManager::saveSanitizedBypassPolicy(kit::BypassPolicy policy) {
  auto alive = alive_;
  auto save = [services = runtimeResources_, policy = std::move(policy)] { return services->saveBypassPolicy(policy); };
  auto saving = offMain(std::move(save));
  auto saved = co_await saving;
  // The cleaned policy stays published whatever the save did.
  if (*alive && !saved.ok()) log().error("stage=prepare bypassPolicy saveFailed error=" + saved.error().code);
}

// Ends everything that could start or keep a connection, without stopping the tunnel itself. It
// may be called repeatedly: later calls cancel again but leave the saved intent alone.
void TunnelManager::prepareForApplicationTermination() {
  const bool managerIsActive = manager_ && manager_->connection() &&
                               status_raw(manager_->connection()->status()) > status_raw(ProviderStatus::disconnected);
  // The intent the next launch restores, saved by the first call only.
  if (!isApplicationTerminating_) {
    (void)connectionIntentStore_.save(kit::ConnectionIntent{managerIsActive || userIntendsToConnect_, scheduler_.wall_now()});
  }
  // Must follow the save above. A later call would find userIntendsToConnect_ cleared and perhaps
  // the tunnel stopped, and would overwrite a saved true with false.
  isApplicationTerminating_ = true;
  cancelStartupRestore("applicationTermination");
  engineReconnect_.cancel();
  userIntendsToConnect_ = false;
  cancelAutomaticReconnect("applicationTermination");
  stopTelemetryPolling();
  cancelConnectionReadiness();
  cancelConnectionWatchdog();
  cancelDisconnectionWatchdog();
  cancelRecoveryWatchdog();
  if (stopLANProxyServer_) stopLANProxyServer_();
}

// Returns true when no tunnel is active or it stopped in time, and false at the deadline or when
// the model is destroyed before the stop is known.
Task<bool> TunnelManager::disconnectForApplicationTermination() {
  auto alive = alive_;
  prepareForApplicationTermination();
  // A function rather than a stored value, because the provider's status can change while the
  // flush is awaited.
  auto active = [this] {
    return manager_ && manager_->connection() &&
           status_raw(manager_->connection()->status()) > status_raw(ProviderStatus::disconnected);
  };
  // What stopping the polling saved reaches the disk before the process
  // may end.
  auto flushing = statistics_->flushWrites();
  co_await flushing;
  if (!*alive) co_return false;
  if (!active()) co_return true;
  log().info(std::string("stage=applicationTermination disconnect begin wasActive=") + (active() ? "1" : "0"));
  co_await setEnabled(false, false);
  if (!*alive) co_return false;
  // setEnabled returning does not prove that the provider has stopped, so its status is awaited,
  // with a limit so that quitting cannot hang.
  const bool stopped = co_await waitUntilStopped(30s);
  if (!*alive) co_return stopped;
  // The traffic of the last moments, whether or not the tunnel stopped.
  statistics_->save(scheduler_.wall_now(), true);
  // The first flush ran before the disconnect and cannot cover the save just made, so a second one
  // is needed before the process ends.
  auto flushingAgain = statistics_->flushWrites();
  co_await flushingAgain;
  if (!*alive) co_return stopped;
  log().info(std::string("stage=applicationTermination disconnect complete stopped=") + (stopped ? "1" : "0"));
  co_return stopped;
}

}  // namespace app

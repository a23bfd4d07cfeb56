#include "desktop/model/tunnel/tunnel_manager.h"

#include "kit/values/active_profile.h"

namespace app {

std::string_view engine_name(kit::NetworkEngineMode mode) {
  return mode == kit::NetworkEngineMode::tun ? "tun" : "transparent";
}

kit::NetworkEngineMode engine_from_stored_text(const std::optional<kit::DefaultsValue>& stored) {
  if (stored) {
    if (auto* text = std::get_if<std::string>(&*stored); text && *text == "tun") return kit::NetworkEngineMode::tun;
  }
  return kit::NetworkEngineMode::transparent;
}

std::string_view bundle_identifier(kit::NetworkEngineMode mode) {
  return mode == kit::NetworkEngineMode::tun ? kit::AppConstants::tunnelBundleIdentifier
                                             : kit::AppConstants::transparentProxyBundleIdentifier;
}

ProviderManagerClass manager_class(kit::NetworkEngineMode mode) {
  return mode == kit::NetworkEngineMode::tun ? ProviderManagerClass::tunnelProvider
                                             : ProviderManagerClass::transparentProxy;
}

namespace {

kit::DiagnosticEventCode event_of(TunnelState::Kind kind) {
  using K = TunnelState::Kind;
  using E = kit::DiagnosticEventCode;
  switch (kind) {
    case K::failed: return E::providerFailed;
    case K::privacyConsentRequired: return E::privacyRequired;
    case K::loading: return E::preparing;
    case K::disconnected: return E::disconnected;
    case K::connecting: return E::connectRequested;
    case K::connected: return E::providerReady;
    case K::recovering: return E::networkRecovering;
    case K::disconnecting: return E::disconnectRequested;
  }
  return E::preparing;
}

}  // namespace

const kit::Logger& TunnelManager::log() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appRuntime);
  return logger;
}

TunnelManager::TunnelManager(Inputs inputs, QObject* parent)
    : QObject(parent),
      scheduler_(inputs.scheduler),
      userDefaults_(inputs.userDefaults),
      providerPreferences_(std::move(inputs.providerPreferences)),
      systemExtensionActivator_(inputs.systemExtensionActivator),
      prepareRuntimeResources_(std::move(inputs.prepareRuntimeResources)),
      privacyConsentStore_(userDefaults_),
      routingModePreferenceStore_(userDefaults_),
      localProxySettingsStore_(userDefaults_),
      connectionIntentStore_(userDefaults_) {
  // Values kept in stores and preferences; a missing or wrongly typed one
  // gives its default, and construction never fails.
  localProxySettings_ = localProxySettingsStore_.load().value_or(kit::LocalProxySettings::defaults());
  isAutomaticRoutingResourceUpdateEnabled_ = readBoolPreference("Corvane.AutomaticRoutingResourceUpdate", true);
  closesConnectionsOnProxySwitch_ = readBoolPreference("closesConnectionsOnProxySwitch", true);
  testsLatencyWhenProxiesOpen_ = readBoolPreference("testsLatencyWhenProxiesOpen", false);
  isTrafficStatisticsEnabled_ = readBoolPreference("trafficStatisticsEnabled", false);
  networkEngineMode_ = engine_from_stored_text(userDefaults_.object(kNetworkEngineModeKey));
  routingMode_ = routingModePreferenceStore_.load().value_or(kit::RoutingMode::rule);
  persistsRoutingModeSelection_ = true;
  hasAcceptedPrivacyDisclosure_ = privacyConsentStore_.hasAccepted(kCurrentPrivacyDisclosureVersion);

  extensionRegistry_ = inputs.extensionRegistry;
  bundledExtensionVersion_ = std::move(inputs.bundledExtensionVersion);
  bundledExtensionBuild_ = std::move(inputs.bundledExtensionBuild);
  isNetworkSetupRequired_ = inputs.evaluateNetworkSetupGate ? inputs.evaluateNetworkSetupGate(*this) : false;
  setState(TunnelState::of(hasAcceptedPrivacyDisclosure_ ? TunnelState::Kind::loading
                                                         : TunnelState::Kind::privacyConsentRequired));
}

TunnelManager::~TunnelManager() {
  *alive_ = false;
  removeStatusObserver();
  if (configurationObserver_) providerPreferences_->configurationChanged.remove(*configurationObserver_);
}

bool TunnelManager::readBoolPreference(std::string_view key, bool fallback) const {
  auto value = userDefaults_.object(key);
  if (!value) return fallback;
  if (auto* b = std::get_if<bool>(&*value)) return *b;
  return fallback;
}

void TunnelManager::setState(TunnelState state) {
  auto previous = std::exchange(state_, std::move(state));
  if (!state_.is(TunnelState::Kind::failed)) failureContext_.reset();
  if (previous.kind != state_.kind) {
    log().info("stage=stateTransition from=" + std::string(state_name(previous.kind)) +
               " to=" + std::string(state_name(state_.kind)));
    diagnosticEvents_.record(event_of(state_.kind), scheduler_.wall_now());
  }
  if (previous != state_) emit stateChanged();
}

QString TunnelManager::sessionRoutingModeText() const {
  return sessionRoutingMode_ ? QString::fromUtf8(kit::routing_mode_name(*sessionRoutingMode_).data()) : QString();
}

QString TunnelManager::sessionNetworkEngineModeText() const {
  return sessionNetworkEngineMode_ ? QString::fromUtf8(engine_name(*sessionNetworkEngineMode_).data()) : QString();
}

void TunnelManager::setNetworkEngineModeStored(kit::NetworkEngineMode mode) {
  networkEngineMode_ = mode;
  (void)userDefaults_.set(kNetworkEngineModeKey, std::string(engine_name(mode)));
  emit networkEngineChanged();
}

void TunnelManager::setNetworkEngineMessage(std::optional<std::string> message, bool isError) {
  networkEngineMessage_ = std::move(message);
  networkEngineMessageIsError_ = isError;
  emit networkEngineChanged();
}

std::string TunnelManager::newID() { return kit::make_uuid(); }

bool TunnelManager::refreshPrivacyConsent() {
  hasAcceptedPrivacyDisclosure_ = privacyConsentStore_.hasAccepted(kCurrentPrivacyDisclosureVersion);
  emit preferencesChanged();
  if (!hasAcceptedPrivacyDisclosure_) setState(TunnelState::of(TunnelState::Kind::privacyConsentRequired));
  return hasAcceptedPrivacyDisclosure_;
}

Task<void> TunnelManager::prepare() {
  auto alive = alive_;
  if (!refreshPrivacyConsent() || isNetworkSetupRequired_ || manager_ || isPreparing_) co_return;
  isPreparing_ = true;
  auto loaded = co_await loadOrCreateManager();
  if (!*alive) co_return;
  if (!loaded.ok()) {
    isPreparing_ = false;
    recordFailure(kit::ConnectionFailureContext::networkConfiguration, loaded.error());
    co_return;
  }
  attachManager(*loaded);
  co_await deactivateOpposingTunnel(networkEngineMode_);
  if (!*alive) co_return;
  observeConfigurationChanges();
  updateState();
  isPreparing_ = false;
}

}  // namespace app

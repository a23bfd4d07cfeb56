#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "desktop/model/provider/provider_manager.h"
#include "desktop/model/runtime/cancellation.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"
#include "desktop/model/activation/extension_registry.h"
#include "desktop/model/lifecycle/proxy_route_state.h"
#include "desktop/model/lifecycle/reconnect_policies.h"
#include "desktop/model/tunnel/connection_failure.h"
#include "desktop/model/tunnel/connection_gates.h"
#include "desktop/model/tunnel/engine_switch_failure.h"
#include "desktop/model/tunnel/listener_failure.h"
#include "desktop/model/tunnel/network_engine_reconnect_coordinator.h"
#include "desktop/model/tunnel/network_setup_state.h"
#include "desktop/model/tunnel/proxy_selection_services.h"
#include "desktop/model/tunnel/runtime_resources.h"
#include "desktop/model/tunnel/system_extension_activating.h"
#include "desktop/model/tunnel/tunnel_state.h"
#include "kit/codecs/diagnostic_report.h"
#include "kit/core/app_log.h"
#include "kit/core/defaults.h"
#include "kit/rules/geosite_category_index.h"
#include "kit/stores/preference_stores.h"
#include "kit/values/connection_close_request.h"
#include "kit/values/connection_state.h"
#include "kit/values/local_proxy_settings.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/routing_mode.h"

namespace app {

class ProxySelectionModel;
class ProxyLatencyModel;
class TelemetryModel;
class TrafficStatisticsModel;

std::string_view engine_name(kit::NetworkEngineMode mode);
// Exactly "tun" gives tun; anything else, transparent.
kit::NetworkEngineMode engine_from_stored_text(const std::optional<kit::DefaultsValue>& stored);
std::string_view bundle_identifier(kit::NetworkEngineMode mode);
ProviderManagerClass manager_class(kit::NetworkEngineMode mode);

// The application's central model: the connection state, the network
// engine and its provider manager, the provider channel, and the state
// the feature files share. One object on the main thread; published
// fields are properties with change signals, and every timing runs on the
// injected scheduler.
//
// This file holds the stored state and construction; the features live in
// their own files: provider configuration and start, manager lookup and
// observers, provider managers and the engine switch, provider status, the
// provider-message channel, and the connection-lifecycle services they call.
class TunnelManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(int stateKind READ stateKind NOTIFY stateChanged)
  Q_PROPERTY(QString stateText READ stateText NOTIFY stateChanged)
  Q_PROPERTY(QString networkEngineMode READ networkEngineModeText NOTIFY networkEngineChanged)
  Q_PROPERTY(bool isSwitchingNetworkEngine READ isSwitchingNetworkEngine NOTIFY networkEngineChanged)
  Q_PROPERTY(QString networkEngineMessage READ networkEngineMessageText NOTIFY networkEngineChanged)
  Q_PROPERTY(bool networkEngineMessageIsError READ networkEngineMessageIsError NOTIFY networkEngineChanged)
  Q_PROPERTY(bool systemExtensionApprovalRequired READ systemExtensionApprovalRequired NOTIFY networkEngineChanged)
  Q_PROPERTY(qint64 connectedSince READ connectedSinceMs NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionNetworkEngineMode READ sessionNetworkEngineModeText NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionRoutingMode READ sessionRoutingModeText NOTIFY sessionChanged)
  Q_PROPERTY(bool hasAcceptedPrivacyDisclosure READ hasAcceptedPrivacyDisclosure NOTIFY preferencesChanged)
  Q_PROPERTY(bool isNetworkSetupRequired READ isNetworkSetupRequired NOTIFY preferencesChanged)
  Q_PROPERTY(QString localProxySettingsMessage READ localProxySettingsMessageText NOTIFY preferencesChanged)
  Q_PROPERTY(bool isVerifyingProxyReadiness READ isVerifyingProxyReadiness NOTIFY sessionChanged)
  Q_PROPERTY(int connectionStage READ connectionStage NOTIFY sessionChanged)

 public:
  // The privacy disclosure the current build shows.
  static constexpr std::int64_t kCurrentPrivacyDisclosureVersion = 1;
  static constexpr std::string_view kNetworkEngineModeKey = "Corvane.NetworkEngineMode";

  using BackgroundRunner =
      std::function<Task<kit::Result<LaunchPreparation>>(std::function<kit::Result<LaunchPreparation>()>)>;

  struct Inputs {
    Scheduler& scheduler;
    kit::Defaults& userDefaults;
    std::shared_ptr<ProviderPreferences> providerPreferences;
    SystemExtensionActivating& systemExtensionActivator;
    // The profile tooling and the stores behind a launch snapshot.
    std::shared_ptr<ProfileTextCompiler> profileCompiler;
    std::shared_ptr<RuntimeResourceServices> runtimeResources;
    // Whether the first-run network setup must run (network setup).
    std::function<bool(const TunnelManager&)> evaluateNetworkSetupGate;
    // Where network setup asks what is installed and installs providers
    // (absent: no engine can be set up), and the readers of the
    // application's own provider copies (absent: the bundled ones).
    ExtensionRegistry* extensionRegistry = nullptr;
    std::function<std::optional<ExtensionVersion>(const std::string&)> bundledExtensionVersion = {};
    std::function<std::optional<std::string>(const std::string&)> bundledExtensionBuild = {};
    // Runs the background half of a preparation away from the main thread
    // (absent: on the thread pool); tests run it where they choose.
    BackgroundRunner runInBackground = {};
    // Stops the LAN proxy server at termination (absent: none runs).
    std::function<void()> stopLANProxyServer = {};
    // Whether a usable network exists now (absent: the system's
    // interfaces are asked).
    std::function<bool()> networkPathSatisfied = {};
    // The proxy-selection feature (absent: the model's own selection and
    // latency features, storing through the runtime resources).
    ProxySelectionServices* proxySelection = nullptr;
    // The plain-HTTP endpoint answering 204 that the quality probe fetches
    // (absent: the standard one).
    std::string qualityProbeURL = {};
    // Store reads and writes run on the calling thread (tests).
    bool runsStoreWorkInline = false;
  };
  static constexpr std::string_view kStandardQualityProbeURL = "http://connectivitycheck.gstatic.com/generate_204";

  explicit TunnelManager(Inputs inputs, QObject* parent = nullptr);
  ~TunnelManager() override;

  // ----- connection state -----
  const TunnelState& state() const { return state_; }
  // The only writer of the state: logs a change of its event code and
  // records the event.
  void transition(TunnelState state);
  int stateKind() const { return static_cast<int>(state_.kind); }
  QString stateText() const { return QString::fromStdString(state_.failureText); }

  // ----- network engine -----
  kit::NetworkEngineMode networkEngineMode() const { return networkEngineMode_; }
  QString networkEngineModeText() const { return QString::fromUtf8(engine_name(networkEngineMode_).data()); }
  bool isSwitchingNetworkEngine() const { return isSwitchingNetworkEngine_; }
  const std::optional<std::string>& networkEngineMessage() const { return networkEngineMessage_; }
  QString networkEngineMessageText() const { return QString::fromStdString(networkEngineMessage_.value_or("")); }
  bool networkEngineMessageIsError() const { return networkEngineMessageIsError_; }
  // The last live switch's new engine stopped with a cause its provider
  // named and the previous engine came back; none after any other result.
  const std::optional<EngineSwitchFailure>& engineSwitchFailure() const { return engineSwitchFailure_; }
  bool systemExtensionApprovalRequired() const { return systemExtensionApprovalRequired_; }
  NetworkEngineReconnectCoordinator& engineReconnect() { return engineReconnect_; }

  // ----- session -----
  const std::optional<kit::Date>& connectedSince() const { return connectedSince_; }
  qint64 connectedSinceMs() const { return connectedSince_ ? kit::unix_ms(*connectedSince_) : 0; }
  const std::optional<kit::RoutingMode>& sessionRoutingMode() const { return sessionRoutingMode_; }
  QString sessionRoutingModeText() const;
  const std::optional<kit::NetworkEngineMode>& sessionNetworkEngineMode() const { return sessionNetworkEngineMode_; }
  QString sessionNetworkEngineModeText() const;
  bool isVerifyingProxyReadiness() const { return isVerifyingProxyReadiness_; }
  int connectionStage() const { return connectionStage_; }
  kit::ConnectionQuality connectionQuality() const { return connectionQuality_; }
  const std::optional<kit::Date>& connectionQualityCheckedAt() const { return connectionQualityCheckedAt_; }

  // ----- preferences -----
  bool hasAcceptedPrivacyDisclosure() const { return hasAcceptedPrivacyDisclosure_; }
  bool isNetworkSetupRequired() const { return isNetworkSetupRequired_; }
  bool isAutomaticRoutingResourceUpdateEnabled() const { return isAutomaticRoutingResourceUpdateEnabled_; }
  bool closesConnectionsOnProxySwitch() const { return closesConnectionsOnProxySwitch_; }
  bool testsLatencyWhenProxiesOpen() const { return testsLatencyWhenProxiesOpen_; }
  bool isTrafficStatisticsEnabled() const { return isTrafficStatisticsEnabled_; }
  // Stored at once; both take effect from the next switch or opening.
  void setClosesConnectionsOnProxySwitch(bool closes);
  void setTestsLatencyWhenProxiesOpen(bool tests);
  kit::RoutingMode routingMode() const { return routingMode_; }
  const kit::LocalProxySettings& localProxySettings() const { return localProxySettings_; }
  // The answer to the last local-proxy change. One that tells what the
  // saved settings will do gives way while the engine reports a port it
  // could not open: the port's note says what holds instead.
  std::optional<std::string> localProxySettingsMessage() const;
  QString localProxySettingsMessageText() const { return QString::fromStdString(localProxySettingsMessage().value_or("")); }
  // The local-proxy port the engine could not open, while connected; none
  // otherwise. listenerFailureChanged tells when it moves.
  std::optional<ListenerFailureNotice> listenerFailure() const;
  // Whether the active profile's summary turns IPv6 on (set by the
  // profile model).
  std::optional<bool> activeProfileIPv6;
  // Groups the readiness check verifies for the active profile (the
  // profile model fills it from its summary); empty without a profile.
  std::vector<std::string> readinessGroups;

  // ----- provider manager (manager lookup and observers) -----
  const std::shared_ptr<ProviderManager>& manager() const { return manager_; }
  Task<kit::Result<std::shared_ptr<ProviderManager>>> requireManager();
  void attachManager(std::shared_ptr<ProviderManager> manager);
  void releaseManager();
  void observeStatus();
  void observeConfigurationChanges();
  Task<void> handleConfigurationChange();

  // ----- provider managers and engine mode -----
  Task<kit::Result<std::shared_ptr<ProviderManager>>> queryManagers(std::optional<kit::NetworkEngineMode> engine);
  std::shared_ptr<ProviderManager> makeManager(kit::NetworkEngineMode engine, bool enabled);
  Task<kit::Result<std::shared_ptr<ProviderManager>>> loadOrCreateManager();
  Task<void> setNetworkEngineMode(kit::NetworkEngineMode target);
  Task<void> deactivateOpposingTunnel(kit::NetworkEngineMode engine);

  // ----- provider start and configuration -----
  kit::LocalProxySettings providerLocalProxySettings() const { return localProxySettingsFor(networkEngineMode_); }
  // What the provider configuration of `engine` carries.
  kit::LocalProxySettings localProxySettingsFor(kit::NetworkEngineMode engine) const;
  Task<kit::Result<void>> persistProviderConfiguration(kit::RoutingMode routingMode, kit::LocalProxySettings localProxy,
                                                      std::shared_ptr<ProviderManager> manager);
  kit::Result<void> startProviderTunnel(const std::optional<kit::Bytes>& payload);
  Task<bool> waitForProviderStatus(ProviderStatus status, Duration timeout);
  void setLocalProxyEnabled(bool enabled);
  void setLocalProxyAllowsLAN(bool allows);
  void setLocalProxyMixedPort(std::uint16_t port);
  void setLocalProxySOCKSPort(std::uint16_t port);
  bool isPersistingConfiguration() const { return isPersistingConfiguration_; }

  // ----- provider status -----
  void updateState();
  void detachManager();
  const std::optional<std::string>& providerConnectionID() const { return providerConnectionID_; }
  const std::optional<ProviderStatus>& lastObservedProviderStatus() const { return lastObservedProviderStatus_; }

  // ----- provider-message channel -----
  Task<kit::Result<kit::Bytes>> sendProviderMessage(kit::Bytes message, Duration timeout, CancellationToken cancel = {});
  Task<kit::Result<kit::Bytes>> sendProviderMessageIfConnected(kit::Bytes message,
                                                              std::optional<std::string> connectionID);
  std::int64_t consecutiveProviderUnresponsiveCount() const { return consecutiveProviderUnresponsiveCount_; }

  // ----- network setup -----
  Task<void> refreshNetworkSetupStates();
  Task<void> runNetworkSetup();
  // Where the user approves a provider that waits for approval. On this
  // desktop that approval is the administrator prompt of the provider's
  // install step, so this asks again: it runs the setup anew (at once
  // returning while a run, and so its prompt, is still up).
  Task<void> openNetworkExtensionSettings();
  Task<bool> activateSystemExtension(kit::NetworkEngineMode engine);
  Task<void> createConfiguration(kit::NetworkEngineMode engine);
  Task<void> finishNetworkSetup();
  // Transparent's state, then tun's; `checking` for an engine not probed yet.
  std::vector<NetworkSetupStepState> networkSetupStepStates() const;
  bool isRunningNetworkSetup() const { return isRunningNetworkSetup_; }

  // ----- preparation, privacy consent and termination -----
  bool refreshPrivacyConsent();
  // Records consent, then prepares (or, while the network setup is still
  // required, shows it).
  Task<void> acceptPrivacyDisclosure();
  Task<void> prepare();
  void prepareForApplicationTermination();
  // Stops a running tunnel and waits at most 30 s; whether it stopped.
  Task<bool> disconnectForApplicationTermination();
  bool isApplicationTerminating() const { return isApplicationTerminating_; }
  // The policy without its address-range rules that fall inside the
  // tunnel's own virtual ranges (excluding them would take the tunnel's
  // addresses away from it); the order of the rest is kept.
  static kit::BypassPolicy sanitizedBypassPolicy(const kit::BypassPolicy& policy);
  // Checks the active profile's subscription when a preparation ends
  // disconnected (the profile library provides it; absent: none).
  std::function<Task<void>()> updateActiveSubscriptionIfDue;

  // ----- connect and disconnect requests -----
  // Every connect and disconnect: `automatic` only from the automatic
  // reconnect. Outcomes are log lines, states and recorded failures.
  Task<void> setEnabled(bool enabled, bool automatic = false);
  // Disconnect, 500 ms, connect when connected; else a connect.
  Task<void> reconnect();
  bool usesPacketTunnelEngine() const;
  bool userIntendsToConnect() const { return userIntendsToConnect_; }
  std::int64_t automaticReconnectAttempt() const { return automaticReconnectAttempt_; }

  // ----- automatic reconnect and startup restore -----
  void scheduleAutomaticReconnect();
  Task<void> attemptAutomaticReconnect(std::int64_t attempt);
  // A failure stands and nothing retries it: the wish to connect ends with
  // it (no pending attempt, no intent for a later prepare or the next
  // launch to act on), so only the user's next connect brings it back.
  void releaseConnectIntent(std::string_view reason);
  bool isAutomaticReconnectPending() const { return automaticReconnect_.has_value(); }
  // Run as the last step of a successful preparation.
  Task<void> beginStartupRestoreIfNeeded();
  bool canAttemptStartupRestore() const;
  bool hasBegunStartupRestore() const { return hasBegunStartupRestore_; }
  bool isStartupRestoreRunning() const { return startupRestore_.has_value(); }
  // A provider is running (any status but invalid or disconnected).
  bool isProviderRunning() const;

  // ----- readiness verification and the quality probe -----
  // The HTTP status of one probe request (any status), or its error.
  Task<kit::Result<int>> checkConnectionQuality(Duration timeout);
  // Succeeds only when the endpoint answered 204.
  Task<kit::Result<void>> checkConnectionQuality();
  Task<kit::Result<void>> probeDataPlane(CancellationToken cancel);
  // A failover group's preferred member, from the cache or the user's
  // stored selection.
  Task<std::optional<std::string>> preferredProxyMember(const kit::ProxyGroupConfigurationSummary& group);
  const std::string& qualityProbeURL() const { return qualityProbeURL_; }
  ProxyRouteState& routeState() { return routeState_; }
  const ProxyRouteState& routeState() const { return routeState_; }
  ProxySelectionServices& proxySelection() { return *proxySelection_; }

  // ----- selection modes and failover -----
  static constexpr std::string_view kProxySelectionModeKeyPrefix = "Corvane.ProxySelection.Mode.";
  static constexpr std::string_view kProxySelectionAutomaticKeyPrefix = "Corvane.ProxySelection.Automatic.";
  kit::ProxySelectionMode proxySelectionMode(const std::string& group) const;
  Task<void> setProxySelectionMode(kit::ProxySelectionMode mode, std::string group);
  void persistProxySelectionMode(kit::ProxySelectionMode mode, const std::string& group,
                                 const std::optional<std::string>& profileYAML);
  void restoreProxySelectionModes(const std::vector<kit::ProxyGroupConfigurationSummary>& groups,
                                  const std::optional<std::string>& profileYAML);
  // A group the active profile's overrides define keeps its mode in its
  // own definition: the first custom group of that name, none without.
  std::optional<kit::CustomProxyGroup> customProxyGroup(const std::string& name) const;
  // Drops the modes of `groups`, then lays the custom groups' stored modes
  // over the published ones (an empty set only does the latter).
  void removeSelectionState(const std::set<std::string>& groups);
  // Stores a custom group's mode in the overrides and saves them without a
  // live reload (the profile library provides it; false when absent, when
  // the group is no custom group or when saving failed).
  std::function<Task<bool>(kit::ProxySelectionMode mode, std::string group)> setCustomGroupMode;
  // One pass of the failover recovery for a group (the route health calls it).
  Task<void> runFailoverRecoveryScan(kit::ProxyGroupConfigurationSummary group, class ProviderMessageClient& client,
                                     kit::Date now);
  // The user's choice of a member of a failover group becomes its preferred one.
  Task<void> returnToPreferredMember(std::string group, std::string member);
  Task<void> recordAutomaticSwitch(std::string group, std::string from, std::string to,
                                   kit::ProxySwitchEvent::Kind reason, kit::Date now);
  bool readinessGroupsToVerify(const std::string& group) const;
  // Asks the running provider to close connections; false when not connected or refused.
  Task<bool> closeConnections(kit::ConnectionCloseRequest request);

  // ----- routing-mode switch -----
  Task<void> setRoutingMode(kit::RoutingMode mode);
  const std::optional<std::string>& routingModeMessage() const { return routingModeMessage_; }
  bool routingModeMessageIsError() const { return routingModeMessageIsError_; }
  bool isUpdatingRoutingMode() const { return operations().isUpdatingRoutingMode; }

  // ----- diagnostic log level -----
  // Stores the level (also for the next start) and sends it at once to a
  // connected provider; returns at once, a failed send is only logged.
  void setDiagnosticLogLevel(kit::DiagnosticLogLevel level);
  Task<void> sendDiagnosticLogLevel(kit::DiagnosticLogLevel level);

  // ----- diagnostic report -----
  // The encoded report; its provider section is absent unless a connected
  // provider answered within 10 s.
  Task<kit::Result<kit::Bytes>> makeDiagnosticReport();
  Task<std::optional<kit::ProviderDiagnosticSnapshot>> diagnosticProviderSection();
  // Unavailable unless the packet tunnel is connected.
  kit::SystemResolverPrecedence diagnosticResolverPrecedence() const;
  // The system's primary DNS servers the report compares with the
  // tunnel's (absent: the system's resolver configuration).
  std::function<std::vector<std::string>()> systemResolverServers;
  // The version the report names (set by the application; empty: unknown).
  void setApplicationVersion(std::string version) { applicationVersion_ = std::move(version); }
  void setBuildNumber(std::string build) { buildNumber_ = std::move(build); }

  // ----- runtime resources and launch snapshot -----
  // Compiles the active profile and builds the launch snapshot for a start.
  Task<kit::Result<LaunchPreparation>> prepareRuntimeResources(kit::RoutingMode routingMode);
  bool isUpdatingRoutingResources() const { return isUpdatingRoutingResources_; }
  const std::optional<std::string>& routingResourceMessage() const { return routingResourceMessage_; }
  bool routingResourceMessageIsError() const { return routingResourceMessageIsError_; }
  std::vector<kit::RoutingResourceKind> requiredRoutingResourceKinds() const;
  // The routing-resource operations of the profile model share the flag
  // and the message with the connect's preparation.
  void setUpdatingRoutingResources(bool updating) {
    isUpdatingRoutingResources_ = updating;
    emit routingResourcesChanged();
  }
  void setRoutingResourceMessage(std::optional<std::string> message, bool isError) {
    routingResourceMessage_ = std::move(message);
    routingResourceMessageIsError_ = isError;
    emit routingResourcesChanged();
  }

  // ----- what the profile, rule and DNS features publish (set by them) -----
  const std::optional<kit::ActiveProfile>& activeProfile() const { return activeProfile_; }
  void setActiveProfile(std::optional<kit::ActiveProfile> profile);
  const std::optional<kit::ProfileConfigurationSummary>& activeProfileSummary() const { return activeProfileSummary_; }
  void setActiveProfileSummary(std::optional<kit::ProfileConfigurationSummary> summary);
  std::vector<kit::CustomRule> customRules;
  // Domestic destinations go direct: read from the stored switch at start,
  // it takes effect when the profile is next compiled (a connect or a
  // reload).
  bool isDomesticOptimizationEnabled = false;
  void setDomesticOptimizationEnabled(bool enabled);
  kit::BypassPolicy bypassPolicy;
  // ----- bypass rules: saved for the next connection, only while no
  // connection runs or is being made and nothing else changes the
  // configuration; a running extension is never handed a change. Each
  // edit reports on the message line (an English key) and holds
  // `operations().isUpdatingBypassPolicy` from the passed gate to its outcome.
  // The text as typed; true when the rule was added and saved.
  Task<bool> addBypassRule(std::string text);
  Task<void> removeBypassRule(std::string id);
  // Validates, saves off the main thread, then publishes the validated
  // policy; the error of either, with nothing published.
  Task<kit::Result<void>> saveBypassPolicy(kit::BypassPolicy policy);
  const std::optional<std::string>& bypassPolicyMessage() const { return bypassPolicyMessage_; }
  // The category index of the GeoSite database the application ships,
  // read on the first call and kept (also when there is none: the file is
  // not looked for again); none without a shipped folder, a readable
  // "GeoSite.dat" in it or a valid index.
  const std::optional<kit::GeoSiteCategoryIndex>& bundledGeoSiteCategories();
  bool bypassPolicyMessageIsError() const { return bypassPolicyMessageIsError_; }
  // The active profile's TUN-mode DNS overrides (what the next tun
  // connection starts with).
  kit::DNSRuntimePolicy dnsRuntimePolicy;
  // The outcome of the last save (an English key), or the error met while
  // loading the policy.
  const std::optional<std::string>& dnsRuntimePolicyMessage() const { return dnsRuntimePolicyMessage_; }
  bool dnsRuntimePolicyMessageIsError() const { return dnsRuntimePolicyMessageIsError_; }
  bool isUpdatingDNSRuntimePolicy() const { return operations().isUpdatingDNSRuntimePolicy; }
  // A catalog projection's policy, with its load error as the message.
  void publishDNSRuntimePolicy(kit::DNSRuntimePolicy policy, std::optional<std::string> errorDescription);
  // Saves the policy for the active profile away from the main thread;
  // does nothing unless canEditDNSRuntimePolicy. The outcome is published.
  Task<void> setDNSRuntimePolicy(kit::DNSRuntimePolicy policy);
  // Reads and publishes the policy saved for the active profile (else its
  // default), for a profile set without the library, whose projections
  // otherwise bring it.
  Task<void> loadDNSRuntimePolicy();
  // Long-running operations of other features (set by them). Every change
  // is published as connectionGatesChanged: the gates read these flags.
  const OperationFlags& operations() const { return operations_; }
  void setOperation(bool OperationFlags::*flag, bool running);
  // An automatic route failure is recorded for some group (route health).
  bool isAutomaticRouteRecovering = false;

  // ----- status texts, action titles and change gates -----
  // What they read of the model, copied now.
  ConnectionGateInputs gateInputs() const;
  std::string primaryActionTitle() const { return connection_status_texts(gateInputs()).primaryActionTitle; }
  std::string statusTitle() const { return connection_status_texts(gateInputs()).statusTitle; }
  std::string statusBadgeTitle() const { return connection_status_texts(gateInputs()).statusBadgeTitle; }
  std::string statusDetailText() const { return connection_status_texts(gateInputs()).statusDetailText; }
  kit::ConnectionRecoveryPlan recoveryPlan() const { return connection_recovery_plan(gateInputs()); }
  bool canToggleConnection() const { return ConnectionGates::canToggleConnection(gateInputs()); }
  bool canConnect() const { return ConnectionGates::canConnect(gateInputs()); }
  bool canChangeRoutingMode() const { return ConnectionGates::canChangeRoutingMode(gateInputs()); }
  bool canChangeNetworkEngine() const { return ConnectionGates::canChangeRoutingMode(gateInputs()); }
  bool canModifyProfiles() const { return ConnectionGates::canModifyProfiles(gateInputs()); }
  bool canChangeSettings() const { return ConnectionGates::canChangeSettings(gateInputs()); }
  bool canChangeSettingsWhileConnected() const { return ConnectionGates::canChangeSettingsWhileConnected(gateInputs()); }
  bool canStartProfileOperation() const { return ConnectionGates::canStartProfileOperation(gateInputs()); }
  bool canEditDNSRuntimePolicy() const { return ConnectionGates::canEditDNSRuntimePolicy(gateInputs()); }
  bool hasPendingConfigurationUpdates() const { return ConnectionGates::hasPendingConfigurationUpdates(gateInputs()); }
  bool isLocalProxyAvailable() const { return ConnectionGates::isLocalProxyAvailable(gateInputs()); }
  std::optional<std::string> changeBlockedReason() const { return ConnectionGates::changeBlockedReason(gateInputs()); }
  std::optional<std::string> routeChangeBlockedReason() const {
    return ConnectionGates::routeChangeBlockedReason(gateInputs());
  }

  // ----- connection requests, tracking and watchdogs -----
  std::string beginConnectionRequest();
  void invalidateConnectionRequest();
  void completeConnectionRequest(const std::string& requestID);
  bool isCurrentConnectionRequest(const std::optional<std::string>& requestID) const;
  bool isConnectionRequestPending(const std::optional<std::string>& requestID) const;
  void resetConnectionTracking();
  void armConnectionWatchdog();
  void cancelConnectionWatchdog();
  void armDisconnectionWatchdog(bool selfInitiated);
  void cancelDisconnectionWatchdog();
  void armRecoveryWatchdog();
  void cancelRecoveryWatchdog();
  void connectionWatchdogFired(const std::string& attemptID);
  void disconnectionWatchdogFired(const std::string& attemptID);
  void recoveryWatchdogFired(const std::string& attemptID);
  void reconcileDisconnection();
  // True once the provider stopped (or no manager exists); false at the
  // deadline or when cancelled.
  Task<bool> waitUntilStopped(Duration timeout, CancellationToken cancel = {});
  // True once connected; false when failed, at the deadline or cancelled.
  Task<bool> waitUntilConnected(Duration timeout, CancellationToken cancel = {});

  // ----- failures and explanations -----
  void recordFailure(kit::ConnectionFailureContext context, const kit::Error& error);
  void handleProviderDisconnected(ProviderConnection* connection);
  void resolveDisconnectError(ProviderDisconnectErrorKind kind, const std::string& domain, long code,
                              const std::string& lookupID);

  // ----- services of neighbouring features the connection model calls -----
  void cancelConnectionReadiness();
  void beginConnectionReadiness(const std::vector<std::string>& groups, const std::string& connectionID);
  void markReadinessVerified(const std::string& connectionID);
  void cancelAutomaticReconnect(std::string_view reason);
  void cancelStartupRestore(std::string_view reason);
  void resetRuntimeProxyState();
  void startTelemetryPollingIfNeeded();
  // Ends polling, saves the traffic statistics at once and zeroes the rates.
  void stopTelemetryPolling();
  bool isTelemetryPolling() const;
  // The last telemetry sample before a disconnect, waited for at most
  // `timeout`.
  Task<void> awaitTrafficStatisticsSave(Duration timeout);
  void setTrafficStatisticsEnabled(bool enabled);
  void publishConnectionQuality(kit::ConnectionQuality quality) { setConnectionQuality(quality); }
  void resetProviderUnresponsiveCount() { consecutiveProviderUnresponsiveCount_ = 0; }

  // What tests and the connection model read of the tracking.
  const std::optional<kit::ConnectionFailureContext>& failureContext() const { return failureContext_; }
  const std::optional<std::string>& connectionRequestID() const { return connectionRequestID_; }
  const std::optional<std::string>& connectionAttemptID() const { return connectionAttemptID_; }
  const std::optional<std::string>& disconnectionAttemptID() const { return disconnectionAttemptID_; }
  bool disconnectionWasSelfInitiated() const { return disconnectionWasSelfInitiated_; }
  const std::optional<std::string>& recoveryAttemptID() const { return recoveryAttemptID_; }
  const std::optional<std::string>& readinessVerifiedConnectionID() const { return readinessVerifiedConnectionID_; }
  int readinessChecksBegun() const { return readinessChecksBegun_; }
  std::set<std::string>& proxySelectionRequests() { return proxySelectionRequests_; }
  const std::optional<kit::Error>& lastProviderDisconnectError() const { return lastProviderDisconnectError_; }

  const kit::DiagnosticEventBuffer& diagnosticEvents() const { return diagnosticEvents_; }
  void recordDiagnosticEvent(kit::DiagnosticEventCode code) { diagnosticEvents_.record(code, scheduler_.wall_now()); }
  kit::Defaults& userDefaults() const { return userDefaults_; }
  Scheduler& scheduler() const { return scheduler_; }
  RuntimeResourceServices& runtimeResources() const { return *runtimeResources_; }
  // Proxy selection: hot switches, stored choices, automatic route
  // selection.
  ProxySelectionModel& selection() const { return *selection_; }
  // Latency tests, the latency index and its publication.
  ProxyLatencyModel& latency() const { return *latency_; }
  // Telemetry polling, route health and the runtime environment.
  TelemetryModel& telemetry() const { return *telemetry_; }
  // The traffic ledger.
  TrafficStatisticsModel& statistics() const { return *statistics_; }
  static const kit::Logger& log();

  // The signals after which the connection, the engine, the routing mode,
  // a status text or a gate (canToggleConnection and its kin) may read
  // differently. Every view model that shows any of them follows them all,
  // so no control keeps an answer the others have dropped.
  using Notifier = void (TunnelManager::*)();
  static const std::vector<Notifier>& connectionStateSignals();

 signals:
  void stateChanged();
  void networkEngineChanged();
  void sessionChanged();
  void preferencesChanged();
  void networkSetupChanged();
  // A connect found the network setup unfinished: the main window shows it.
  void showMainWindowRequested();
  void routingResourcesChanged();
  void dnsRuntimePolicyChanged();
  // The change gates moved without a published field changing (a
  // preparation ended): views read canToggleConnection and its kin again.
  void connectionGatesChanged();
  // Modes, preferred members, selections or the switch log changed.
  void proxyRoutesChanged();
  // listenerFailure() changed (telemetry polls repeat the same one quietly).
  void listenerFailureChanged();
  // An automatic switch of a group's member.
  void proxySwitched(const std::string& group, const std::string& from, const std::string& to);

 private:
  // Runs store work away from the main thread and resumes there (inline
  // for tests).
  template <typename Fn, typename R = std::invoke_result_t<Fn>>
  Task<R> offMain(Fn fn) {
    if (runsStoreWorkInline_) co_return fn();
    auto detached = runDetached(scheduler_, std::move(fn));
    co_return co_await detached;
  }
  Task<void> saveSanitizedBypassPolicy(kit::BypassPolicy policy);
  bool readBoolPreference(std::string_view key, bool fallback) const;
  void setNetworkEngineModeStored(kit::NetworkEngineMode mode);
  void setNetworkEngineMessage(std::optional<std::string> message, bool isError,
                               std::optional<EngineSwitchFailure> failure = std::nullopt);
  // The cause the provider of the attached manager named for its last
  // stop, when it named one (a crash or a lost channel names none).
  Task<std::optional<kit::Error>> reportedStopCause();
  void clearSessionFields();
  kit::Result<void> applyLocalProxyChange(const std::function<void(kit::LocalProxySettings&)>& change);
  void removeStatusObserver();
  std::string newID();
  bool isBusyForConnect() const;
  Task<void> connect(bool automatic);
  Task<void> disconnect();
  bool passesCheckpoint(const std::optional<std::string>& requestID, std::string_view name) const;
  void failRequest(const std::optional<std::string>& requestID, const kit::Error& error);
  Task<void> restartAfterRecoveryStall();
  Scheduler::TimerId startWatchdogTimer(Duration delay, void (TunnelManager::*fired)(const std::string&),
                                        const std::string& attemptID);
  void setConnectionQuality(kit::ConnectionQuality quality);
  // Lets telemetry feed the statistics and ask for their cadence.
  void wireTelemetryFeatures();
  bool wasConnectedBeforeTermination() const;
  void recordUserSelectionInBackground(const std::string& group, const std::string& member);
  void storeRoutingMode(kit::RoutingMode mode);
  void setRoutingModeMessage(std::optional<std::string> message, bool isError);
  struct ReadinessRouteCheck;
  Task<void> verifyConnectionReadiness(std::vector<std::string> groups, std::string connectionID,
                                       CancellationToken cancel);
  Task<kit::Result<void>> verifyReadinessRoutes(const std::vector<std::string>& groups, class ProviderMessageClient& client,
                                                CancellationToken cancel, std::vector<ReadinessRouteCheck>& checks);
  Task<void> runScheduledReconnect(std::int64_t attempt, Duration delay, CancellationToken cancel);
  Task<void> runStartupRestore(CancellationToken cancel);
  Task<StartupConnectionRestorePolicy::AttemptOutcome> awaitStartupRestoreOutcome(CancellationToken cancel);

  // A weak handle for observers and timers that must not keep the model.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Network setup: step states of this launch, never stored.
  void setNetworkSetupState(kit::NetworkEngineMode engine, NetworkSetupStepState state);
  Task<NetworkExtensionProbe> probeExtension(kit::NetworkEngineMode engine);
  std::map<kit::NetworkEngineMode, NetworkSetupStepState> networkSetupStates_;
  bool isRunningNetworkSetup_ = false;
  ExtensionRegistry* extensionRegistry_ = nullptr;
  std::function<std::optional<ExtensionVersion>(const std::string&)> bundledExtensionVersion_;
  std::function<std::optional<std::string>(const std::string&)> bundledExtensionBuild_;

  Scheduler& scheduler_;
  kit::Defaults& userDefaults_;
  std::shared_ptr<ProviderPreferences> providerPreferences_;
  SystemExtensionActivating& systemExtensionActivator_;
  std::shared_ptr<ProfileTextCompiler> profileCompiler_;
  std::shared_ptr<RuntimeResourceServices> runtimeResources_;
  BackgroundRunner runInBackground_;
  std::function<void()> stopLANProxyServer_;
  kit::PrivacyConsentStore privacyConsentStore_;
  kit::RoutingModePreferenceStore routingModePreferenceStore_;
  kit::LocalProxySettingsStore localProxySettingsStore_;
  kit::ConnectionIntentStore connectionIntentStore_;

  TunnelState state_ = TunnelState::of(TunnelState::Kind::loading);

  // network engine
  bool isSwitchingNetworkEngine_ = false;
  NetworkEngineReconnectCoordinator engineReconnect_;
  std::optional<std::string> networkEngineMessage_;
  bool networkEngineMessageIsError_ = false;
  std::optional<EngineSwitchFailure> engineSwitchFailure_;
  bool systemExtensionApprovalRequired_ = false;

  // preferences
  bool isAutomaticRoutingResourceUpdateEnabled_ = true;
  bool closesConnectionsOnProxySwitch_ = true;
  bool testsLatencyWhenProxiesOpen_ = false;
  bool isTrafficStatisticsEnabled_ = false;
  bool hasAcceptedPrivacyDisclosure_ = false;
  bool isNetworkSetupRequired_ = false;
  kit::LocalProxySettings localProxySettings_;
  std::optional<std::string> localProxySettingsMessage_;
  // The message tells what the saved settings do (not a refusal or error).
  bool localProxyMessageDescribesSettings_ = false;
  std::optional<ListenerFailureNotice> shownListenerFailure_;
  kit::RoutingMode routingMode_ = kit::RoutingMode::rule;
  bool persistsRoutingModeSelection_ = false;

  // session
  std::optional<kit::Date> connectedSince_;
  std::optional<kit::RoutingMode> sessionRoutingMode_;
  std::optional<kit::NetworkEngineMode> sessionNetworkEngineMode_;
  kit::NetworkEngineMode networkEngineMode_ = kit::NetworkEngineMode::transparent;
  std::set<std::string> proxySelectionRequests_;
  bool isVerifyingProxyReadiness_ = false;
  int connectionStage_ = 0;
  kit::ConnectionQuality connectionQuality_ = kit::ConnectionQuality::notChecked;
  std::optional<kit::Date> connectionQualityCheckedAt_;

  // provider manager and observers
  std::shared_ptr<ProviderManager> manager_;
  std::shared_ptr<ProviderManager> statusObserverManager_;
  std::optional<Signal<>::Token> statusObserver_;
  std::optional<Signal<>::Token> configurationObserver_;

  // flags
  bool runsStoreWorkInline_ = false;
  bool hasLoadedBypassPolicy_ = false;
  std::optional<std::optional<kit::GeoSiteCategoryIndex>> bundledGeoSiteCategories_;
  std::optional<std::string> bypassPolicyMessage_;
  bool bypassPolicyMessageIsError_ = false;
  bool mayEditBypassPolicy();
  void endBypassEdit(std::string message, bool isError);
  bool isPreparing_ = false;
  bool isPersistingConfiguration_ = false;
  bool isReloadingConfiguration_ = false;

  // connect and disconnect requests, termination
  bool userIntendsToConnect_ = false;
  bool isApplicationTerminating_ = false;

  // runtime resources and the profile they come from
  bool isUpdatingRoutingResources_ = false;
  std::optional<std::string> routingResourceMessage_;
  bool routingResourceMessageIsError_ = false;
  std::optional<std::string> dnsRuntimePolicyMessage_;
  bool dnsRuntimePolicyMessageIsError_ = false;
  std::optional<kit::ActiveProfile> activeProfile_;
  std::optional<kit::ProfileConfigurationSummary> activeProfileSummary_;

  // connection lifecycle tracking
  std::optional<Scheduler::TimerId> connectionWatchdogTimer_;
  std::optional<Scheduler::TimerId> disconnectionWatchdogTimer_;
  std::optional<Scheduler::TimerId> recoveryWatchdogTimer_;
  std::optional<std::string> connectionRequestID_;
  std::optional<std::string> connectionAttemptID_;
  std::optional<std::string> disconnectionAttemptID_;
  std::optional<std::string> recoveryAttemptID_;
  bool disconnectionWasSelfInitiated_ = false;
  std::int64_t automaticReconnectAttempt_ = 0;
  std::optional<CancellationSource> automaticReconnect_;
  std::optional<CancellationSource> startupRestore_;
  OperationFlags operations_;
  bool hasBegunStartupRestore_ = false;
  std::function<bool()> networkPathSatisfied_;
  ProxyRouteState routeState_;
  std::unique_ptr<ProxySelectionServices> ownProxySelection_;
  ProxySelectionServices* proxySelection_ = nullptr;
  std::string qualityProbeURL_;
  std::optional<std::string> routingModeMessage_;
  bool routingModeMessageIsError_ = false;
  std::string applicationVersion_;
  std::string buildNumber_;
  std::optional<CancellationSource> connectionReadiness_;
  std::optional<std::string> providerConnectionID_;
  std::optional<std::string> readinessVerifiedConnectionID_;
  bool readinessFailureStopPending_ = false;
  std::optional<ProviderStatus> lastObservedProviderStatus_;
  std::optional<std::string> disconnectErrorLookupID_;
  std::optional<kit::Error> lastProviderDisconnectError_;
  int readinessChecksBegun_ = 0;

  kit::DiagnosticEventBuffer diagnosticEvents_{128};

  // failure context and runtime environment
  std::optional<kit::ConnectionFailureContext> failureContext_;
  std::int64_t consecutiveProviderUnresponsiveCount_ = 0;

  // features in their own folders
  std::unique_ptr<ProxySelectionModel> selection_;
  std::unique_ptr<ProxyLatencyModel> latency_;
  std::unique_ptr<TelemetryModel> telemetry_;
  std::unique_ptr<TrafficStatisticsModel> statistics_;
};

}  // namespace app

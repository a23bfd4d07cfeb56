#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "kit/core/error.h"
#include "kit/core/defaults.h"
#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/dns_runtime_policy.h"

namespace app {

class TunnelManager;
class CustomRules;
class SoftwareUpdater;

// The DNS part of a profile summary as the DNS page reads it: flags,
// counts, the mode and transport names. The summary holds no address,
// host name or domain, so neither does the map.
QVariantMap dns_summary_map(const kit::ProfileConfigurationSummary& summary);

// What the main window's views read of the application model and the
// actions they start, under the names the views use: texts come
// localized, enums as their raw names ("connected", "tun", "rule"), and
// every action starts an unawaited main-thread task whose outcome comes
// back as published state. The screenshot fixtures carry the same names.
class MainWindowModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
  Q_PROPERTY(QString statusBadgeTitle READ statusBadgeTitle NOTIFY changed)
  Q_PROPERTY(QString statusDetailText READ statusDetailText NOTIFY changed)
  Q_PROPERTY(QString primaryActionTitle READ primaryActionTitle NOTIFY changed)
  Q_PROPERTY(bool canToggleConnection READ canToggleConnection NOTIFY changed)
  Q_PROPERTY(bool hasAcceptedPrivacyDisclosure READ hasAcceptedPrivacyDisclosure NOTIFY changed)
  Q_PROPERTY(bool isNetworkSetupRequired READ isNetworkSetupRequired NOTIFY changed)
  Q_PROPERTY(bool systemExtensionApprovalRequired READ systemExtensionApprovalRequired NOTIFY changed)
  Q_PROPERTY(bool isSwitchingNetworkEngine READ isSwitchingNetworkEngine NOTIFY changed)
  // Why the last live engine switch went back to the previous engine, in
  // the user's language; empty after any other result.
  Q_PROPERTY(QString engineSwitchFailureText READ engineSwitchFailureText NOTIFY changed)
  // A local-proxy port the engine could not open while connected: the
  // notice's sentence (port, reason, next step), the port, and the note
  // beside its field in Settings › Network; empty and 0 for none.
  Q_PROPERTY(QString listenerFailureText READ listenerFailureText NOTIFY changed)
  Q_PROPERTY(int listenerFailurePort READ listenerFailurePort NOTIFY changed)
  Q_PROPERTY(QString listenerFailureFieldNote READ listenerFailureFieldNote NOTIFY changed)
  Q_PROPERTY(bool isAutomaticRouteRecovering READ isAutomaticRouteRecovering NOTIFY changed)
  Q_PROPERTY(double connectedSince READ connectedSince NOTIFY changed)
  Q_PROPERTY(QString networkEngineMode READ networkEngineMode NOTIFY changed)
  Q_PROPERTY(QString routingMode READ routingMode NOTIFY changed)
  Q_PROPERTY(bool canChangeNetworkEngine READ canChangeNetworkEngine NOTIFY changed)
  Q_PROPERTY(bool canChangeRoutingMode READ canChangeRoutingMode NOTIFY changed)
  Q_PROPERTY(QString changeBlockedReason READ changeBlockedReason NOTIFY changed)
  // The lock line of the Overview's route controls, by their own gate.
  Q_PROPERTY(QString routeChangeBlockedReason READ routeChangeBlockedReason NOTIFY changed)
  Q_PROPERTY(bool hasActiveProfile READ hasActiveProfile NOTIFY changed)
  Q_PROPERTY(QString activeProfileName READ activeProfileName NOTIFY changed)
  Q_PROPERTY(int proxyCount READ proxyCount NOTIFY changed)
  Q_PROPERTY(int ruleCount READ ruleCount NOTIFY changed)
  Q_PROPERTY(QString activeOutletGroup READ activeOutletGroup NOTIFY changed)
  Q_PROPERTY(QString activeOutletName READ activeOutletName NOTIFY changed)
  Q_PROPERTY(QString activeOutletVia READ activeOutletVia NOTIFY changed)
  // The selected member's latency: milliseconds, -1 timed out, -2 testing,
  // undefined untested.
  Q_PROPERTY(QVariant activeOutletLatency READ activeOutletLatency NOTIFY changed)
  Q_PROPERTY(QString connectionQuality READ connectionQuality NOTIFY changed)
  Q_PROPERTY(int recoveryReason READ recoveryReason NOTIFY changed)
  Q_PROPERTY(int recoveryPrimaryAction READ recoveryPrimaryAction NOTIFY changed)
  Q_PROPERTY(int recoverySecondaryAction READ recoverySecondaryAction NOTIFY changed)
  Q_PROPERTY(double downloadRate READ downloadRate NOTIFY trafficChanged)
  Q_PROPERTY(double uploadRate READ uploadRate NOTIFY trafficChanged)
  Q_PROPERTY(int connectionCount READ connectionCount NOTIFY trafficChanged)
  Q_PROPERTY(QVariantList downloadSamples READ downloadSamples NOTIFY trafficChanged)
  Q_PROPERTY(QVariantList uploadSamples READ uploadSamples NOTIFY trafficChanged)
  // The rates of the last half minute, [{dateMs, download, upload}],
  // oldest first, one a second at most.
  Q_PROPERTY(QVariantList trafficHistory READ trafficHistory NOTIFY trafficChanged)
  Q_PROPERTY(bool isRealtimeTelemetryPreferred READ isRealtimeTelemetryPreferred NOTIFY changed)
  Q_PROPERTY(bool isBackgroundTelemetryPreferred READ isBackgroundTelemetryPreferred NOTIFY changed)
  // ----- the window's commands -----
  Q_PROPERTY(bool canSelectAdjacentProxy READ canSelectAdjacentProxy NOTIFY changed)
  Q_PROPERTY(bool isLocalProxyAvailable READ isLocalProxyAvailable NOTIFY changed)
  // The shell lines that point a terminal at the local proxy ("" when the
  // settings give none) and that undo it.
  Q_PROPERTY(QString terminalExportCommand READ terminalExportCommand NOTIFY changed)
  Q_PROPERTY(QString terminalUnsetCommand READ terminalUnsetCommand CONSTANT)
  // ----- software updates -----
  // The version of an available update ("" when none is known).
  Q_PROPERTY(QString availableUpdateVersion READ availableUpdateVersion NOTIFY updateChanged)
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY updateChanged)
  // The install "Update Now" started: running, and what it is doing or
  // why it failed ("" before one).
  Q_PROPERTY(bool isInstallingUpdate READ isInstallingUpdate NOTIFY updateChanged)
  Q_PROPERTY(QString updateInstallStatusText READ updateInstallStatusText NOTIFY updateChanged)
  Q_PROPERTY(bool updateInstallFailed READ updateInstallFailed NOTIFY updateChanged)
  // The version whose banner was dismissed, kept under
  // "Corvane.DismissedUpdateVersion".
  Q_PROPERTY(QString dismissedUpdateVersion READ dismissedUpdateVersion NOTIFY updateChanged)
  // ----- traffic statistics -----
  Q_PROPERTY(bool isTrafficStatisticsEnabled READ isTrafficStatisticsEnabled NOTIFY changed)
  // Whether the ledger holds any recorded day.
  Q_PROPERTY(bool hasRecordedTrafficStatistics READ hasRecordedTrafficStatistics NOTIFY statisticsChanged)
  Q_PROPERTY(QVariantList networkSetupSteps READ networkSetupSteps NOTIFY changed)
  Q_PROPERTY(QString networkSetupPrimaryAction READ networkSetupPrimaryAction NOTIFY changed)
  Q_PROPERTY(bool isRunningNetworkSetup READ isRunningNetworkSetup NOTIFY changed)
  Q_PROPERTY(QVariantMap dnsSummary READ dnsSummary NOTIFY changed)
  Q_PROPERTY(QVariantMap dnsRuntimePolicy READ dnsRuntimePolicy NOTIFY changed)
  Q_PROPERTY(bool canEditDNSRuntimePolicy READ canEditDNSRuntimePolicy NOTIFY changed)
  Q_PROPERTY(bool isUpdatingDNSRuntimePolicy READ isUpdatingDNSRuntimePolicy NOTIFY changed)
  Q_PROPERTY(QString dnsRuntimePolicyMessage READ dnsRuntimePolicyMessage NOTIFY changed)
  Q_PROPERTY(bool dnsRuntimePolicyMessageIsError READ dnsRuntimePolicyMessageIsError NOTIFY changed)
  Q_PROPERTY(QString applicationVersion READ applicationVersion CONSTANT)
  // Command palette: the group whose nodes it offers (see command_palette_group.h).
  Q_PROPERTY(QVariantMap paletteGroup READ paletteGroup NOTIFY changed)
  // The profiles and rules pages' model object (a ProfileLibraryModel);
  // null until the application attaches it.
  Q_PROPERTY(QObject* profileLibrary READ profileLibrary NOTIFY profileLibraryChanged)
  // ----- the Proxies page -----
  // [{name, type}] and [{id, name, type, members}] of the active profile.
  Q_PROPERTY(QVariantList proxies READ proxies NOTIFY proxiesChanged)
  Q_PROPERTY(QVariantList proxyGroups READ proxyGroups NOTIFY proxiesChanged)
  Q_PROPERTY(int proxyProviderCount READ proxyProviderCount NOTIFY proxiesChanged)
  // {group: {selected, members}} as the engine reported them.
  Q_PROPERTY(QVariantMap proxySelections READ proxySelections NOTIFY proxiesChanged)
  // {group: "fastest" | "failover"}; groups chosen by hand are absent.
  Q_PROPERTY(QVariantMap proxySelectionModes READ proxySelectionModes NOTIFY proxiesChanged)
  Q_PROPERTY(QVariantMap preferredProxyMembers READ preferredProxyMembers NOTIFY proxiesChanged)
  Q_PROPERTY(QVariantMap proxySelectionMessages READ proxySelectionMessages NOTIFY proxiesChanged)
  // Groups whose switch or test runs; "group:member" for one node's test.
  Q_PROPERTY(QStringList proxySelectionRequests READ proxySelectionRequests NOTIFY proxiesChanged)
  Q_PROPERTY(QStringList proxyLatencyRequests READ proxyLatencyRequests NOTIFY proxiesChanged)
  Q_PROPERTY(QStringList memberLatencyRequests READ memberLatencyRequests NOTIFY proxiesChanged)
  // {group: {member: milliseconds, or -1 when the test failed}}.
  Q_PROPERTY(QVariantMap proxyLatencies READ proxyLatencies NOTIFY proxiesChanged)
  // {group: {member: unix milliseconds of its last measurement}}.
  Q_PROPERTY(QVariantMap latencyMeasuredAt READ latencyMeasuredAt NOTIFY proxiesChanged)
  // {group: {member: true}} for the figures verified through the node.
  Q_PROPERTY(QVariantMap verifiedLatencies READ verifiedLatencies NOTIFY proxiesChanged)
  // [{id, group, dateMs, from, to, reason: "unresponsive" | "preferredRecovered"}], oldest first.
  Q_PROPERTY(QVariantList proxySwitchLog READ proxySwitchLog NOTIFY proxiesChanged)
  // The names of the groups the user added to the profile.
  Q_PROPERTY(QStringList customProxyGroups READ customProxyGroups NOTIFY proxiesChanged)
  // The parent a new group is suggested to join: the first group the
  // connection verifies that is not user-defined ("" for none).
  Q_PROPERTY(QString suggestedParentProxyGroup READ suggestedParentProxyGroup NOTIFY proxiesChanged)
  Q_PROPERTY(bool closesConnectionsOnProxySwitch READ closesConnectionsOnProxySwitch NOTIFY changed)
  Q_PROPERTY(bool testsLatencyWhenProxiesOpen READ testsLatencyWhenProxiesOpen NOTIFY changed)
  Q_PROPERTY(bool isDomesticOptimizationEnabled READ isDomesticOptimizationEnabled NOTIFY changed)
  // ----- the Connections page -----
  // The newest snapshot's records as maps with the record's field names.
  Q_PROPERTY(QVariantList connections READ connections NOTIFY trafficChanged)
  Q_PROPERTY(double nowUnixMs READ nowUnixMs NOTIFY trafficChanged)

 public:
  // The traffic graph keeps this many samples (one per telemetry poll).
  static constexpr std::size_t kTrafficSampleCount = 30;

  MainWindowModel(TunnelManager& tunnel, QString applicationVersion, QObject* parent = nullptr);

  QString state() const;
  QString failureMessage() const;
  QString statusBadgeTitle() const;
  QString statusDetailText() const;
  QString primaryActionTitle() const;
  bool canToggleConnection() const;
  bool hasAcceptedPrivacyDisclosure() const;
  bool isNetworkSetupRequired() const;
  bool systemExtensionApprovalRequired() const;
  bool isSwitchingNetworkEngine() const;
  QString engineSwitchFailureText() const;
  QString listenerFailureText() const;
  int listenerFailurePort() const;
  QString listenerFailureFieldNote() const;
  bool isAutomaticRouteRecovering() const;
  double connectedSince() const;
  QString networkEngineMode() const;
  QString routingMode() const;
  bool canChangeNetworkEngine() const;
  bool canChangeRoutingMode() const;
  QString changeBlockedReason() const;
  QString routeChangeBlockedReason() const;
  bool hasActiveProfile() const;
  QString activeProfileName() const;
  int proxyCount() const;
  int ruleCount() const;
  QString activeOutletGroup() const;
  QString activeOutletName() const;
  QString activeOutletVia() const;
  QVariant activeOutletLatency() const;
  QString connectionQuality() const;
  int recoveryReason() const;
  int recoveryPrimaryAction() const;
  int recoverySecondaryAction() const;
  double downloadRate() const;
  double uploadRate() const;
  int connectionCount() const;
  QVariantList downloadSamples() const;
  QVariantList uploadSamples() const;
  QVariantList trafficHistory() const;
  bool isRealtimeTelemetryPreferred() const;
  bool isBackgroundTelemetryPreferred() const;
  QVariantList networkSetupSteps() const;
  QString networkSetupPrimaryAction() const;
  bool isRunningNetworkSetup() const;
  QVariantMap dnsSummary() const;
  QVariantMap dnsRuntimePolicy() const;
  bool canEditDNSRuntimePolicy() const;
  bool isUpdatingDNSRuntimePolicy() const;
  QString dnsRuntimePolicyMessage() const;
  bool dnsRuntimePolicyMessageIsError() const;
  QString applicationVersion() const { return applicationVersion_; }
  QObject* profileLibrary() const { return profileLibrary_; }
  void setProfileLibrary(QObject* library) {
    profileLibrary_ = library;
    emit profileLibraryChanged();
  }

  // enabled true connects (or retries), false disconnects or cancels.
  Q_INVOKABLE void setEnabled(bool enabled);
  Q_INVOKABLE void acceptPrivacyDisclosure();
  Q_INVOKABLE void prepare();
  Q_INVOKABLE void setRoutingMode(const QString& mode);
  Q_INVOKABLE void setNetworkEngineMode(const QString& mode);
  Q_INVOKABLE void refreshNetworkSetupStates();
  Q_INVOKABLE void runNetworkSetup();
  Q_INVOKABLE void openNetworkExtensionSettings();
  Q_INVOKABLE void finishNetworkSetup();
  Q_INVOKABLE QString formattedDuration(double seconds) const;
  // The tray panel's "Connected for" duration, so both say the same.
  Q_INVOKABLE QString connectedElapsedText(double sinceMs, double nowMs) const;
  // A whole policy ({resolutionMode, ipv6, respectRules} by case name),
  // saved for the next TUN connection; ignored while editing is locked.
  Q_INVOKABLE void setDNSRuntimePolicy(const QVariantMap& policy);
  // "none", "background" or "realtime" for `source` ("main-window",
  // "overview", "connections"); the model polls at the highest in force.
  Q_INVOKABLE void setTelemetryDemand(const QString& level, const QString& source);
  // ----- command palette -----
  QVariantMap paletteGroup() const;
  // Latency test of the palette's group.
  Q_INVOKABLE void testPaletteGroupLatency();
  // The address every check of `group` requests (its switch check and its
  // latency tests).
  Q_INVOKABLE QString proxyCheckURL(const QString& group) const;
  // The member becomes the palette group's node as its mode allows: chosen
  // (manual), made the preferred member (failover), nothing (fastest).
  Q_INVOKABLE void choosePaletteNode(const QString& member);
  // ----- the window's commands -----
  bool canSelectAdjacentProxy() const;
  bool isLocalProxyAvailable() const;
  QString terminalExportCommand() const;
  QString terminalUnsetCommand() const;
  // Disconnects, waits half a second and connects while connected; else
  // connects.
  Q_INVOKABLE void reconnect();
  // The primary group's previous (false) or next (true) node.
  Q_INVOKABLE void selectAdjacentProxy(bool next);
  // ----- software updates -----
  static constexpr std::string_view kDismissedUpdateVersionKey = "Corvane.DismissedUpdateVersion";
  // Where updates come from (absent: this build has no feed); the window
  // redraws when it publishes.
  void setSoftwareUpdater(SoftwareUpdater* updater);
  QString availableUpdateVersion() const;
  bool canCheckForUpdates() const;
  QString dismissedUpdateVersion() const;
  // The user's check: the updater looks now (nothing without one).
  Q_INVOKABLE void checkForUpdatesNow();
  // "Update Now": downloads, verifies and installs the available version.
  Q_INVOKABLE void installUpdateNow();
  bool isInstallingUpdate() const;
  QString updateInstallStatusText() const;
  bool updateInstallFailed() const;
  // The banner stays away for this version, also after a restart.
  Q_INVOKABLE void dismissUpdateVersion(const QString& version);
  // ----- traffic statistics -----
  bool isTrafficStatisticsEnabled() const;
  bool hasRecordedTrafficStatistics() const;
  // The recorded traffic of the last `days` days ending today:
  // {download, upload, apps: [{id, name, download, upload}], nodes: [...]},
  // each list largest first (upload + download).
  Q_INVOKABLE QVariantMap trafficStatisticsSummary(int days) const;
  Q_INVOKABLE void loadTrafficStatistics();
  Q_INVOKABLE void setTrafficStatisticsEnabled(bool enabled);
  Q_INVOKABLE void clearTrafficStatistics();

  // ----- the Proxies page -----
  QVariantList proxies() const;
  QVariantList proxyGroups() const;
  int proxyProviderCount() const;
  QVariantMap proxySelections() const;
  QVariantMap proxySelectionModes() const;
  QVariantMap preferredProxyMembers() const;
  QVariantMap proxySelectionMessages() const;
  QStringList proxySelectionRequests() const;
  QStringList proxyLatencyRequests() const;
  QStringList memberLatencyRequests() const;
  QVariantMap proxyLatencies() const;
  QVariantMap latencyMeasuredAt() const;
  QVariantMap verifiedLatencies() const;
  QVariantList proxySwitchLog() const;
  QStringList customProxyGroups() const;
  QString suggestedParentProxyGroup() const;
  bool closesConnectionsOnProxySwitch() const;
  bool testsLatencyWhenProxiesOpen() const;
  bool isDomesticOptimizationEnabled() const;
  // A click on a node of a group chosen by hand; of a failover group (the
  // node becomes its preferred one).
  Q_INVOKABLE void requestProxySelection(const QString& group, const QString& member);
  Q_INVOKABLE void selectPreferredMember(const QString& group, const QString& member);
  // "manual", "fastest" or "failover".
  Q_INVOKABLE void setProxySelectionMode(const QString& mode, const QString& group);
  Q_INVOKABLE void testLatency(const QString& group);
  Q_INVOKABLE void testMemberLatency(const QString& member, const QString& group);
  // The page opened on `group`: a test when one is due (the model decides).
  Q_INVOKABLE void testLatencyOnProxiesOpenIfNeeded(const QString& group);
  // The group's panel was shown or the connection changed: its selection
  // is read again from the engine when it may be stale.
  Q_INVOKABLE void refreshProxySelectionIfStale(const QString& group);
  Q_INVOKABLE void setClosesConnectionsOnProxySwitch(bool closes);
  Q_INVOKABLE void setTestsLatencyWhenProxiesOpen(bool tests);
  // Taken at the next connect or reload of the profile.
  Q_INVOKABLE void setDomesticOptimizationEnabled(bool enabled);

  // ----- the Connections page -----
  QVariantList connections() const;
  double nowUnixMs() const;
  // One connection by its record's identity; every listed connection of
  // the app of that grouping key; all. Only while connected.
  Q_INVOKABLE void closeConnection(const QString& transport, const QString& destination, int port,
                                   double startedAtUnixMs);
  Q_INVOKABLE void closeConnectionsOfApp(const QString& key);
  Q_INVOKABLE void closeAllConnections();
  // The rule a row's menu makes of its destination (a kind such as
  // "DOMAIN-SUFFIX", the value, the target's stored text): made, or the
  // stored rule of that kind and value replaced or removed; the row's own
  // connection closes once the change stands while connected.
  Q_INVOKABLE void addDestinationRule(const QString& kind, const QString& value, bool noResolve, const QString& target,
                                      const QString& transport, const QString& destination, int port,
                                      double startedAtUnixMs);
  Q_INVOKABLE void removeDestinationRule(const QString& kind, const QString& value, const QString& transport,
                                         const QString& destination, int port, double startedAtUnixMs);
  // The stored target text of the rule of that kind and value, or "".
  Q_INVOKABLE QString destinationRuleTarget(const QString& kind, const QString& value) const;
  // The app's own rule (by executable path, else signing identifier):
  // made or replaced, removed, its target text or "". Closes nothing.
  Q_INVOKABLE void setApplicationRule(const QString& identifier, const QString& path, const QString& name,
                                      const QString& target);
  Q_INVOKABLE void removeApplicationRule(const QString& identifier, const QString& path);
  Q_INVOKABLE QString applicationRuleTarget(const QString& identifier, const QString& path) const;
  // Where the rule actions go; without it they do nothing.
  void setCustomRules(CustomRules* rules) { customRules_ = rules; }

  // Re-reads everything (the language changed).
  void refresh() { emit changed(); }

 signals:
  void changed();
  void trafficChanged();
  void profileLibraryChanged();
  void proxiesChanged();
  void updateChanged();
  void statisticsChanged();

 private:
  void recordTrafficSample();
  void connectPageSources();
  TunnelManager& tunnel_;
  QString applicationVersion_;
  QObject* profileLibrary_ = nullptr;
  std::deque<double> downloadSamples_;
  std::deque<double> uploadSamples_;
  CustomRules* customRules_ = nullptr;
  SoftwareUpdater* updater_ = nullptr;
};

}  // namespace app

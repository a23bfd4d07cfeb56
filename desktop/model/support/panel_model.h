#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

#include "kit/core/error.h"
#include "kit/values/active_profile.h"
#include "kit/values/bypass_policy.h"
#include "kit/values/date.h"

namespace app {

class LanProxyServer;
class SoftwareUpdater;
class TunnelManager;

// "18.2 GB of 200 GB left · expires in 12 days": what is left of the
// total (or what was used without one) and the days to the expiry while
// it is ahead; empty without usage.
QString subscription_usage_text(const std::optional<kit::SubscriptionUsage>& usage, kit::Date now);

// What the tray panel and the settings window read beside the main
// window's model, under the names they bind to: the active profile's
// groups with their selections, modes, latencies and in-flight marks, the
// local proxy and LAN sharing, the subscription alert, the update state
// and the preference switches. Every action starts an unawaited task of
// the model; its outcome comes back as these properties.
//
// The LAN proxy server and the software updater may be absent (not
// started, not configured): their names then read as empty and off.
class PanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList profiles READ profiles NOTIFY changed)
  Q_PROPERTY(QVariantList proxyGroups READ proxyGroups NOTIFY changed)
  Q_PROPERTY(QVariantMap proxySelections READ proxySelections NOTIFY changed)
  Q_PROPERTY(QVariantMap automaticGroupLeaves READ automaticGroupLeaves NOTIFY changed)
  Q_PROPERTY(QVariantMap proxyLatencies READ proxyLatencies NOTIFY changed)
  // {group: {member: true}} for the figures verified through the node.
  Q_PROPERTY(QVariantMap verifiedLatencies READ verifiedLatencies NOTIFY changed)
  Q_PROPERTY(QStringList proxyLatencyRequests READ proxyLatencyRequests NOTIFY changed)
  Q_PROPERTY(QStringList proxySelectionRequests READ proxySelectionRequests NOTIFY changed)
  Q_PROPERTY(QVariantMap proxySelectionModes READ proxySelectionModes NOTIFY changed)
  Q_PROPERTY(QVariantMap proxySelectionMessages READ proxySelectionMessages NOTIFY changed)
  Q_PROPERTY(QStringList unsupportedProxies READ unsupportedProxies NOTIFY changed)
  Q_PROPERTY(QVariantMap localProxySettings READ localProxySettings NOTIFY changed)
  Q_PROPERTY(QString localProxySettingsMessage READ localProxySettingsMessage NOTIFY changed)
  Q_PROPERTY(QString currentLANIP READ currentLANIP NOTIFY changed)
  Q_PROPERTY(QString subscriptionAlert READ subscriptionAlert NOTIFY changed)
  Q_PROPERTY(QString subscriptionUsageText READ subscriptionUsageText NOTIFY changed)
  Q_PROPERTY(QString availableUpdateVersion READ availableUpdateVersion NOTIFY changed)
  Q_PROPERTY(QString currentVersionString READ currentVersionString CONSTANT)
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY changed)
  Q_PROPERTY(bool isDomesticOptimizationEnabled READ isDomesticOptimizationEnabled NOTIFY changed)
  Q_PROPERTY(bool closesConnectionsOnProxySwitch READ closesConnectionsOnProxySwitch NOTIFY changed)
  Q_PROPERTY(bool testsLatencyWhenProxiesOpen READ testsLatencyWhenProxiesOpen NOTIFY changed)
  Q_PROPERTY(bool isTrafficStatisticsEnabled READ isTrafficStatisticsEnabled NOTIFY changed)
  Q_PROPERTY(QString settingsInitialTab READ settingsInitialTab NOTIFY changed)
  Q_PROPERTY(QVariantList bypassRules READ bypassRules NOTIFY changed)
  Q_PROPERTY(QString bypassRuleMessage READ bypassRuleMessage NOTIFY changed)
  Q_PROPERTY(bool bypassRuleMessageIsError READ bypassRuleMessageIsError NOTIFY changed)
  Q_PROPERTY(bool canEditBypassRules READ canEditBypassRules NOTIFY changed)
  Q_PROPERTY(bool isUpdatingBypassPolicy READ isUpdatingBypassPolicy NOTIFY changed)

 public:
  struct Inputs {
    TunnelManager& tunnel;
    LanProxyServer* lanProxy = nullptr;
    SoftwareUpdater* updater = nullptr;
    QString version;
    // Shows the main window at a section's raw name ("" keeps its own).
    std::function<void(const QString& section)> openMainWindow = {};
  };

  explicit PanelModel(Inputs inputs, QObject* parent = nullptr);
  ~PanelModel() override { *alive_ = false; }

  QStringList profiles() const;
  QVariantList proxyGroups() const;
  QVariantMap proxySelections() const;
  QVariantMap automaticGroupLeaves() const;
  // Group -> member -> milliseconds, or "timeout" for a member that failed.
  QVariantMap proxyLatencies() const;
  QVariantMap verifiedLatencies() const;
  QStringList proxyLatencyRequests() const;
  QStringList proxySelectionRequests() const;
  // Group -> "manual", "fastest" or "failover".
  QVariantMap proxySelectionModes() const;
  QVariantMap proxySelectionMessages() const;
  QStringList unsupportedProxies() const;
  // {allowLAN, mixedPort, socksPort, loopbackProxyEnabled}.
  QVariantMap localProxySettings() const;
  QString localProxySettingsMessage() const;
  QString currentLANIP() const;
  // "trafficLow", "expiringSoon", "trafficUsedUp", "expired" or "".
  QString subscriptionAlert() const;
  QString subscriptionUsageText() const;
  QString availableUpdateVersion() const;
  QString currentVersionString() const { return version_; }
  bool canCheckForUpdates() const;
  bool isDomesticOptimizationEnabled() const;
  bool closesConnectionsOnProxySwitch() const;
  bool testsLatencyWhenProxiesOpen() const;
  bool isTrafficStatisticsEnabled() const;
  // Where the settings window opens: the last destination asked for.
  QString settingsInitialTab() const { return settingsDestination_; }
  // The destinations that bypass the tunnel: {id, kind ("ipv4", "ipv6",
  // "domain"), destination}, in the order they were added.
  QVariantList bypassRules() const;
  // The model's outcome of the last edit, localised; "" before any.
  QString bypassRuleMessage() const;
  bool bypassRuleMessageIsError() const;
  // Changes are saved for the next connection, never while one runs or is
  // being made or another change to the configuration runs, and only after
  // the privacy disclosure is accepted.
  bool canEditBypassRules() const;
  bool isUpdatingBypassPolicy() const;

  Q_INVOKABLE void requestProxySelection(const QString& group, const QString& member);
  Q_INVOKABLE void testLatency(const QString& group);
  Q_INVOKABLE void setLocalProxyEnabled(bool enabled);
  Q_INVOKABLE void setLocalProxyLANAllowed(bool allowed);
  // A port outside 1 to 65535 is refused by the model's validation.
  Q_INVOKABLE void setLocalProxyHTTPPort(int port);
  Q_INVOKABLE void setLocalProxySOCKSPort(int port);
  Q_INVOKABLE void setTrafficStatisticsEnabled(bool enabled);
  Q_INVOKABLE void setClosesConnectionsOnProxySwitch(bool closes);
  Q_INVOKABLE void setTestsLatencyWhenProxiesOpen(bool tests);
  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void openMainWindow(const QString& section);
  // A settings destination ("network", "bypass", "diagnostics" ...); the
  // settings window picks its tab for it and ignores what it does not know.
  Q_INVOKABLE void openSettings(const QString& destination);
  // A user's text as typed: an address, a network with its prefix, or a
  // domain; `bypassRuleAddFinished` tells how it ended.
  Q_INVOKABLE void addBypassRule(const QString& text);
  // `bypassRuleRemoveFinished` tells when it ended.
  Q_INVOKABLE void removeBypassRule(const QString& id);
  // Re-reads everything (the language changed).
  void refresh() { emit changed(); }

 signals:
  void changed();
  void navigateToSettings(const QString& destination);
  // An add of `text` ended: saved (`added`) or refused with its reason on
  // the message line.
  void bypassRuleAddFinished(const QString& text, bool added);
  void bypassRuleRemoveFinished(const QString& id);

 private:
  TunnelManager& tunnel_;
  LanProxyServer* lanProxy_;
  SoftwareUpdater* updater_;
  QString version_;
  std::function<void(const QString&)> openMainWindow_;
  QString settingsDestination_ = QStringLiteral("general");
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app

/*
 * Turns the tunnel model and its two optional helpers into Qt values that views can bind to.
 * Getters build their result from the model on each read, and the constructor funnels the sources'
 * change signals into the single `changed`, so one change makes the bound views read again.
 * Actions go the other way: they convert their arguments and hand them to the model, which decides
 * and keeps the outcome. Bypass edits also emit a finish signal, guarded by a flag that outlives
 * the panel. The tunnel and helpers are not owned and must outlive the panel.
 */
#include "desktop/model/support/panel_model.h"

#include <chrono>
#include <limits>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/statistics/connection_table_model.h"
#include "desktop/model/support/lan_proxy_server.h"
#include "desktop/model/support/software_updater.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/policies/subscription_usage_alert.h"

namespace app {

namespace {

QString panel_text(const std::string& text) { return QString::fromStdString(text); }

// The set's sorted order carries over, so the same names give the same list on each read.
QStringList panel_names(const std::set<std::string>& names) {
  QStringList out;
  for (const auto& name : names) out.append(panel_text(name));
  return out;
}

// Only values are ever translated; keys are group names that views use for lookups and must stay
// as they are.
QVariantMap panel_text_map(const std::map<std::string, std::string>& values, bool localize) {
  QVariantMap out;
  for (const auto& [key, value] : values)
    out.insert(panel_text(key), localize ? AppLanguageController::localized(panel_text(value)) : panel_text(value));
  return out;
}

// The views returned here must point at string literals: the caller passes data() on as a
// null-terminated string. `normal` gives "", the same text as no alert at all.
std::string_view panel_alert_name(kit::SubscriptionUsageAlert alert) {
  switch (alert) {
    case kit::SubscriptionUsageAlert::trafficLow:
      return "trafficLow";
    case kit::SubscriptionUsageAlert::expiringSoon:
      return "expiringSoon";
    case kit::SubscriptionUsageAlert::trafficUsedUp:
      return "trafficUsedUp";
    case kit::SubscriptionUsageAlert::expired:
      return "expired";
    case kit::SubscriptionUsageAlert::normal:
      break;
  }
  return "";
}

// Like panel_alert_name, this must return literals. A value outside the listed modes also reads as
// "manual".
std::string_view panel_mode_name(kit::ProxySelectionMode mode) {
  switch (mode) {
    case kit::ProxySelectionMode::fastest:
      return "fastest";
    case kit::ProxySelectionMode::failover:
      return "failover";
    case kit::ProxySelectionMode::manual:
      break;
  }
  return "manual";
}

// The model's ports are 16 bits; anything else becomes 0, which its
// validation refuses with its own message.
std::uint16_t panel_port(int port) {
  // The range is checked before the cast because narrowing wraps: 70000 would otherwise become
  // port 4464.
  return port > 0 && port <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

QString subscription_usage_text(const std::optional<kit::SubscriptionUsage>& usage, kit::Date now) {
  if (!usage) return {};
  QStringList parts;
  // A total of zero counts as no total, so the text falls back to what was used.
  if (usage->totalBytes && *usage->totalBytes > 0) {
    // With 190 GB downloaded of 200 GB this reads "10.00 GB of 200.00 GB left"; an unknown
    // remainder is shown as zero.
    parts.append(AppLanguageController::localizedFormat(
        QStringLiteral("%@ of %@ left"), panel_text(format_byte_count(usage->remainingBytes().value_or(0))),
        panel_text(format_byte_count(*usage->totalBytes))));
  } else if (usage->uploadBytes || usage->downloadBytes) {
    // One counter is enough to get here; the missing one counts as zero.
    const std::uint64_t up = usage->uploadBytes.value_or(0);
    const std::uint64_t down = usage->downloadBytes.value_or(0);
    // The sum stops at the maximum instead of wrapping. Comparing with max - down keeps the test
    // itself from overflowing: with down at max - 5 and up at 10, 10 > 5 picks the maximum, where
    // a plain sum would give 4.
    const std::uint64_t used = up > std::numeric_limits<std::uint64_t>::max() - down
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : up + down;
    parts.append(AppLanguageController::localizedFormat(QStringLiteral("%@ used"), panel_text(format_byte_count(used))));
  }
  // An expiry that is past, or exactly now, adds no part.
  if (usage->expiresAt && *usage->expiresAt > now) {
    // Whole days, rounded down: 293 hours give 12 days, and anything under 24 hours gives 0.
    const auto days = std::chrono::duration_cast<std::chrono::hours>(*usage->expiresAt - now).count() / 24;
    parts.append(AppLanguageController::localizedFormat(QStringLiteral("expires in %lld days"),
                                                        static_cast<qlonglong>(days)));
  }
  // The separator appears only between two parts; with neither part the result is empty.
  return parts.join(QStringLiteral(" · "));
}

PanelModel::PanelModel(Inputs inputs, QObject* parent)
    : QObject(parent),
      tunnel_(inputs.tunnel),
      lanProxy_(inputs.lanProxy),
      updater_(inputs.updater),
      version_(std::move(inputs.version)),
      openMainWindow_(std::move(inputs.openMainWindow)) {
  // Each connection has the panel as its receiver, so Qt drops it when the panel is destroyed. A
  // getter that reads a new source needs that source's signal connected here, or bound views keep
  // the old value.
  for (auto signal : TunnelManager::connectionStateSignals()) connect(&tunnel_, signal, this, &PanelModel::changed);
  auto& selection = tunnel_.selection();
  for (auto signal : {&ProxySelectionModel::proxySelectionsChanged, &ProxySelectionModel::proxySelectionMessagesChanged,
                      &ProxySelectionModel::proxySelectionRequestsChanged,
                      &ProxySelectionModel::automaticGroupLeavesChanged}) {
    connect(&selection, signal, this, &PanelModel::changed);
  }
  connect(&tunnel_.latency(), &ProxyLatencyModel::proxyLatenciesChanged, this, &PanelModel::changed);
  connect(&tunnel_.latency(), &ProxyLatencyModel::latencyRequestsChanged, this, &PanelModel::changed);
  // Either helper may be null; the getters and actions that use them repeat this check.
  if (lanProxy_) connect(lanProxy_, &LanProxyServer::changed, this, &PanelModel::changed);
  if (updater_) connect(updater_, &SoftwareUpdater::changed, this, &PanelModel::changed);
}

// Holds one name at most, that of the active profile.
QStringList PanelModel::profiles() const {
  const auto& profile = tunnel_.activeProfile();
  return profile ? QStringList{panel_text(profile->name)} : QStringList{};
}

// A list rather than a map, because a QVariantMap would sort the groups by name and lose the
// profile's order.
QVariantList PanelModel::proxyGroups() const {
  QVariantList out;
  const auto& summary = tunnel_.activeProfileSummary();
  if (!summary) return out;
  for (const auto& group : summary->proxyGroups) {
    QStringList members;
    for (const auto& member : group.members) members.append(panel_text(member));
    out.append(QVariantMap{{QStringLiteral("name"), panel_text(group.name)},
                           {QStringLiteral("type"), panel_text(group.type)},
                           {QStringLiteral("members"), members}});
  }
  return out;
}

QVariantMap PanelModel::proxySelections() const {
  QVariantMap out;
  for (const auto& [group, state] : tunnel_.selection().proxySelections())
    if (state.selected) out.insert(panel_text(group), panel_text(*state.selected));
  return out;
}

QVariantMap PanelModel::automaticGroupLeaves() const {
  // The values are member names, not messages, so they are not translated.
  return panel_text_map(tunnel_.selection().automaticGroupLeaves(), false);
}

QVariantMap PanelModel::proxyLatencies() const {
  QVariantMap out;
  for (const auto& [group, state] : tunnel_.latency().proxyLatencies()) {
    QVariantMap members;
    for (const auto& result : state.results) {
      // The value's type tells the outcome: a number is a delay in milliseconds, a string is a
      // failure. A measured delay wins over the refused mark, and "timeout" covers a member with
      // neither.
      members.insert(panel_text(result.member), result.delayMilliseconds
                                                    ? QVariant(static_cast<int>(*result.delayMilliseconds))
                                                    : QVariant(result.refused ? QStringLiteral("refused")
                                                                              : QStringLiteral("timeout")));
    }
    out.insert(panel_text(group), members);
  }
  return out;
}

// Members become keys so that a view can test one by name; an unverified member is missing rather
// than false.
QVariantMap PanelModel::verifiedLatencies() const {
  QVariantMap out;
  for (const auto& [group, members] : tunnel_.latency().verifiedMembers()) {
    QVariantMap verified;
    for (const auto& member : members) verified.insert(panel_text(member), true);
    out.insert(panel_text(group), verified);
  }
  return out;
}

QStringList PanelModel::proxyLatencyRequests() const { return panel_names(tunnel_.latency().proxyLatencyRequests()); }

QStringList PanelModel::proxySelectionRequests() const {
  return panel_names(tunnel_.selection().proxySelectionRequests());
}

// Unlike proxySelections, this has an entry for each group of the summary, whether or not
// something is selected in it.
QVariantMap PanelModel::proxySelectionModes() const {
  QVariantMap out;
  const auto& summary = tunnel_.activeProfileSummary();
  if (!summary) return out;
  for (const auto& group : summary->proxyGroups)
    out.insert(panel_text(group.name), QString::fromUtf8(panel_mode_name(tunnel_.proxySelectionMode(group.name)).data()));
  return out;
}

QVariantMap PanelModel::proxySelectionMessages() const {
  // Translated at read time, so refresh() after a language change is enough to show the new text.
  return panel_text_map(tunnel_.selection().proxySelectionMessages(), true);
}

QStringList PanelModel::unsupportedProxies() const {
  QStringList out;
  const auto& summary = tunnel_.activeProfileSummary();
  if (!summary) return out;
  for (const auto& proxy : summary->proxies)
    if (proxy.coreStatus == kit::ProxyCoreStatus::unsupported) out.append(panel_text(proxy.name));
  return out;
}

QVariantMap PanelModel::localProxySettings() const {
  const auto& s = tunnel_.localProxySettings();
  return {{QStringLiteral("allowLAN"), s.allowLAN},
          {QStringLiteral("mixedPort"), static_cast<int>(s.mixedPort)},
          {QStringLiteral("socksPort"), static_cast<int>(s.socksPort)},
          {QStringLiteral("loopbackProxyEnabled"), s.loopbackProxyEnabled}};
}

QString PanelModel::localProxySettingsMessage() const {
  const auto& message = tunnel_.localProxySettingsMessage();
  return message ? AppLanguageController::localized(panel_text(*message)) : QString();
}

QString PanelModel::currentLANIP() const { return lanProxy_ ? lanProxy_->currentLANIP() : QString(); }

// An absent alert and a `normal` one both read as "". The time comes from the tunnel's scheduler,
// as it does for subscriptionUsageText, so a test that controls that clock controls both.
QString PanelModel::subscriptionAlert() const {
  const auto& profile = tunnel_.activeProfile();
  if (!profile || !profile->subscription) return {};
  const auto alert = kit::SubscriptionUsageAlertPolicy::evaluate(profile->subscription->usage, tunnel_.scheduler().wall_now());
  return alert ? QString::fromUtf8(panel_alert_name(*alert).data()) : QString();
}

QString PanelModel::subscriptionUsageText() const {
  const auto& profile = tunnel_.activeProfile();
  if (!profile || !profile->subscription) return {};
  return subscription_usage_text(profile->subscription->usage, tunnel_.scheduler().wall_now());
}

QString PanelModel::availableUpdateVersion() const {
  // The version is asked for only in the `available` state; in other states the name reads as
  // empty.
  if (!updater_ || updater_->availability().state != kit::UpdateAvailability::State::available) return {};
  return updater_->availableVersion();
}

bool PanelModel::canCheckForUpdates() const { return updater_ && updater_->canCheckForUpdates(); }
bool PanelModel::isDomesticOptimizationEnabled() const { return tunnel_.isDomesticOptimizationEnabled; }
bool PanelModel::closesConnectionsOnProxySwitch() const { return tunnel_.closesConnectionsOnProxySwitch(); }
bool PanelModel::testsLatencyWhenProxiesOpen() const { return tunnel_.testsLatencyWhenProxiesOpen(); }
bool PanelModel::isTrafficStatisticsEnabled() const { return tunnel_.isTrafficStatisticsEnabled(); }

void PanelModel::requestProxySelection(const QString& group, const QString& member) {
  // Detached, so the call returns without the outcome; views see it through the selection, request
  // and message properties.
  tunnel_.selection().requestProxySelection(group.toStdString(), member.toStdString()).detach();
}

void PanelModel::testLatency(const QString& group) {
  // An empty group name starts no test.
  if (group.isEmpty()) return;
  tunnel_.latency().testLatency(group.toStdString()).detach();
}

void PanelModel::setLocalProxyEnabled(bool enabled) { tunnel_.setLocalProxyEnabled(enabled); }
void PanelModel::setLocalProxyLANAllowed(bool allowed) { tunnel_.setLocalProxyAllowsLAN(allowed); }
// An out-of-range port still goes to the model, as 0, so that the user sees its refusal: after
// 70000 the earlier port stays in place.
void PanelModel::setLocalProxyHTTPPort(int port) { tunnel_.setLocalProxyMixedPort(panel_port(port)); }
void PanelModel::setLocalProxySOCKSPort(int port) { tunnel_.setLocalProxySOCKSPort(panel_port(port)); }
void PanelModel::setTrafficStatisticsEnabled(bool enabled) {
  // Writing back the current value stops here and does not reach the model, unlike in the setters
  // around it.
  if (enabled != tunnel_.isTrafficStatisticsEnabled()) tunnel_.setTrafficStatisticsEnabled(enabled);
}
void PanelModel::setClosesConnectionsOnProxySwitch(bool closes) { tunnel_.setClosesConnectionsOnProxySwitch(closes); }
void PanelModel::setTestsLatencyWhenProxiesOpen(bool tests) { tunnel_.setTestsLatencyWhenProxiesOpen(tests); }

void PanelModel::checkForUpdates() {
  // Asked again at the time of the call, since the state may have changed after the view last read
  // it.
  if (updater_ && updater_->canCheckForUpdates()) updater_->checkForUpdates();
}

void PanelModel::openMainWindow(const QString& section) {
  // Calling an empty std::function would throw, so without a hook the request is dropped.
  if (openMainWindow_) openMainWindow_(section);
}

void PanelModel::openSettings(const QString& destination) {
  // Stored before either signal, so a window that opens in response already reads the new
  // settingsInitialTab. Both signals go out even when the destination is the same as before, which
  // lets a repeated request navigate again.
  settingsDestination_ = destination;
  emit changed();
  emit navigateToSettings(destination);
}

QVariantList PanelModel::bypassRules() const {
  QVariantList out;
  for (const auto& rule : tunnel_.bypassPolicy.rules) {
    // A kind that is neither a domain nor an IPv6 network is reported as "ipv4", so a new kind
    // needs its own branch here.
    const char* kind = rule.kind == kit::BypassRule::Kind::domain        ? "domain"
                       : rule.kind == kit::BypassRule::Kind::ipv6Network ? "ipv6"
                                                                         : "ipv4";
    out.append(QVariantMap{{QStringLiteral("id"), panel_text(rule.id)},
                           {QStringLiteral("kind"), QLatin1String(kind)},
                           {QStringLiteral("destination"), panel_text(rule.destination)}});
  }
  return out;
}

// This tells the view whether to offer editing. The add and remove actions do not consult it; they
// leave the refusal and its message to the model.
bool PanelModel::canEditBypassRules() const {
  return tunnel_.hasAcceptedPrivacyDisclosure() && tunnel_.canChangeSettings();
}

bool PanelModel::bypassRuleMessageIsError() const { return tunnel_.bypassPolicyMessageIsError(); }

bool PanelModel::isUpdatingBypassPolicy() const { return tunnel_.operations().isUpdatingBypassPolicy; }

QString PanelModel::bypassRuleMessage() const {
  const auto& message = tunnel_.bypassPolicyMessage();
  return message ? AppLanguageController::localized(panel_text(*message)) : QString();
}

namespace {

// The edit as the view started it; its end is told only while the panel
// lives.
Task<void> finish_bypass_add(Task<bool> adding, PanelModel* panel, std::shared_ptr<bool> alive, QString text) {
  // The arguments are taken by value because the coroutine can outlive the call that started it;
  // references would dangle once it suspends.
  const bool added = co_await adding;
  // The flag is read after the wait and before the panel is touched, since the panel may have been
  // destroyed meanwhile. It is a plain bool, so the coroutine has to resume on the panel's thread.
  if (*alive) emit panel->bypassRuleAddFinished(text, added);
}

// The awaited task yields no result, so the signal says only that the removal ended; the bypass
// message tells how.
Task<void> finish_bypass_remove(Task<void> removing, PanelModel* panel, std::shared_ptr<bool> alive, QString id) {
  co_await removing;
  if (*alive) emit panel->bypassRuleRemoveFinished(id);
}

}  // namespace

void PanelModel::addBypassRule(const QString& text) {
  finish_bypass_add(tunnel_.addBypassRule(text.toStdString()), this, alive_, text).detach();
}

void PanelModel::removeBypassRule(const QString& id) {
  // Passing alive_ copies the shared pointer, which keeps the flag readable after the panel is
  // gone.
  finish_bypass_remove(tunnel_.removeBypassRule(id.toStdString()), this, alive_, id).detach();
}

}  // namespace app

// The Proxies and Connections pages' half of the window model: the
// selection, latency and switch history of the active profile's groups,
// the newest telemetry snapshot's connections, and the operations the two
// pages start.
#include <algorithm>
#include <set>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/profiles/custom_rules.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/statistics/connection_filtering.h"
#include "desktop/model/statistics/connection_table_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/ui/window/main_window_model.h"
#include "kit/policies/proxy_connection_readiness_policy.h"

namespace app {
namespace {

// The kit and the models work in std::string while the pages read QString; fromStdString decodes
// the bytes as UTF-8.
QString page_text(const std::string& text) { return QString::fromStdString(text); }

// A std::set iterates in sorted order without duplicates, so the resulting list is in byte order
// of the names, not in request order.
QStringList page_text_list(const std::set<std::string>& names) {
  QStringList out;
  for (const auto& name : names) out.append(page_text(name));
  return out;
}

QVariantList page_member_list(const std::vector<std::string>& members) {
  QVariantList out;
  for (const auto& member : members) out.append(page_text(member));
  return out;
}

// Text other than these three exact, case-sensitive words gives nullopt, which
// setProxySelectionMode takes as "do nothing" rather than falling back to a mode.
std::optional<kit::ProxySelectionMode> selection_mode_from(const QString& raw) {
  if (raw == QLatin1String("manual")) return kit::ProxySelectionMode::manual;
  if (raw == QLatin1String("fastest")) return kit::ProxySelectionMode::fastest;
  if (raw == QLatin1String("failover")) return kit::ProxySelectionMode::failover;
  return std::nullopt;
}

// Builds a close request for one connection, identified by transport, destination, port and start
// time together. The start time tells apart two connections to the same destination and port.
kit::ConnectionCloseRequest row_close_request(const QString& transport, const QString& destination, int port,
                                              double startedAtUnixMs) {
  // The start time arrives as a double. A negative one becomes 0 first, because converting a
  // negative double to an unsigned integer is undefined; a fraction is cut off, so 1500.7 becomes
  // 1500.
  return {kit::ConnectionCloseRequest::Connection{
      connection_transport_from_text(transport), destination.toStdString(), static_cast<std::uint16_t>(port),
      static_cast<std::uint64_t>(startedAtUnixMs < 0 ? 0 : startedAtUnixMs)}};
}

// A rule change from a row's menu, then (when it stood and the tunnel is
// still connected) the close of that row's connection; best effort.
Task<void> change_rule_then_close_row(TunnelManager& tunnel, Task<bool> change, kit::ConnectionCloseRequest row) {
  // The change is awaited before anything is closed, so a rule change that returns false leaves
  // the row's connection alone. Both the change and the row are taken by value and live in the
  // coroutine; the tunnel is held by reference and must outlive the task.
  const bool changed = co_await change;
  // The tunnel's state is read after the await, since it may have disconnected while the change
  // was running.
  if (!changed || !tunnel.state().is(TunnelState::Kind::connected)) co_return;
  (void)co_await tunnel.closeConnections(std::move(row));
}

// Turns a Task<bool> into a Task<void> for callers that detach the change and have no use for its
// result.
Task<void> change_rule(Task<bool> change) { (void)co_await change; }

// Empty text from a page means "not given", so the rule lookups receive nullopt instead of an
// empty identifier or path.
std::optional<std::string> optional_text(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

}  // namespace

// Funnels the sources of the Proxies page into the single proxiesChanged signal, so a change in
// one of them makes the page read its values again. Call it once per window model: Qt keeps
// duplicate connections, and a second call would emit proxiesChanged twice for each change.
void MainWindowModel::connectPageSources() {
  connect(this, &MainWindowModel::changed, this, &MainWindowModel::proxiesChanged);
  auto& selection = tunnel_.selection();
  // The braces hold member function pointers, which must share one type for the loop variable to
  // be deduced. That is why the latency model's signals need a loop of their own.
  for (auto signal : {&ProxySelectionModel::proxySelectionsChanged, &ProxySelectionModel::proxySelectionMessagesChanged,
                      &ProxySelectionModel::proxySelectionRequestsChanged}) {
    connect(&selection, signal, this, &MainWindowModel::proxiesChanged);
  }
  auto& latency = tunnel_.latency();
  for (auto signal : {&ProxyLatencyModel::proxyLatenciesChanged, &ProxyLatencyModel::latencyRequestsChanged}) {
    connect(&latency, signal, this, &MainWindowModel::proxiesChanged);
  }
}

// ----- the Proxies page -----

QVariantList MainWindowModel::proxies() const {
  QVariantList out;
  const auto& summary = tunnel_.activeProfileSummary();
  // Without an active profile summary the page gets an empty list, the same as for a profile with
  // no proxies.
  if (!summary) return out;
  for (const auto& proxy : summary->proxies) {
    out.append(QVariantMap{{QStringLiteral("name"), page_text(proxy.name)},
                           {QStringLiteral("type"), page_text(proxy.type)}});
  }
  return out;
}

QVariantList MainWindowModel::proxyGroups() const {
  QVariantList out;
  const auto& summary = tunnel_.activeProfileSummary();
  if (!summary) return out;
  for (const auto& group : summary->proxyGroups) {
    // The id travels as a double, which holds whole numbers exactly up to 2^53.
    out.append(QVariantMap{{QStringLiteral("id"), static_cast<double>(group.id)},
                           {QStringLiteral("name"), page_text(group.name)},
                           {QStringLiteral("type"), page_text(group.type)},
                           {QStringLiteral("members"), page_member_list(group.members)}});
  }
  return out;
}

int MainWindowModel::proxyProviderCount() const {
  const auto& summary = tunnel_.activeProfileSummary();
  return summary ? static_cast<int>(summary->proxyProviderCount) : 0;
}

// Maps each group's name to its members and, when known, its selected one.
QVariantMap MainWindowModel::proxySelections() const {
  QVariantMap out;
  for (const auto& [group, state] : tunnel_.selection().proxySelections()) {
    QVariantMap entry{{QStringLiteral("members"), page_member_list(state.members)}};
    // The "selected" key is left out when the group has no known selection, so a reader must test
    // for the key and not expect an empty string.
    if (state.selected) entry.insert(QStringLiteral("selected"), page_text(*state.selected));
    out.insert(page_text(group), entry);
  }
  return out;
}

// Only fastest and failover groups get an entry. A manual group is absent from the map, so a
// missing key has to be read as manual.
QVariantMap MainWindowModel::proxySelectionModes() const {
  QVariantMap out;
  for (const auto& [group, mode] : tunnel_.routeState().modes) {
    if (mode == kit::ProxySelectionMode::fastest) out.insert(page_text(group), QStringLiteral("fastest"));
    if (mode == kit::ProxySelectionMode::failover) out.insert(page_text(group), QStringLiteral("failover"));
  }
  return out;
}

QVariantMap MainWindowModel::preferredProxyMembers() const {
  QVariantMap out;
  for (const auto& [group, member] : tunnel_.routeState().preferredMembers) out.insert(page_text(group), page_text(member));
  return out;
}

QString MainWindowModel::proxyCheckURL(const QString& group) const {
  return QString::fromStdString(tunnel_.selection().checkURL(group.toStdString()));
}

QVariantMap MainWindowModel::proxySelectionMessages() const {
  QVariantMap out;
  for (const auto& [group, message] : tunnel_.selection().proxySelectionMessages()) {
    // The message is localized on each read, so the model keeps the untranslated text and this map
    // must be read again to show another language.
    out.insert(page_text(group), AppLanguageController::localized(page_text(message)));
  }
  return out;
}

QStringList MainWindowModel::proxySelectionRequests() const {
  return page_text_list(tunnel_.selection().proxySelectionRequests());
}
QStringList MainWindowModel::proxyLatencyRequests() const {
  return page_text_list(tunnel_.latency().proxyLatencyRequests());
}
QStringList MainWindowModel::memberLatencyRequests() const {
  return page_text_list(tunnel_.latency().memberLatencyRequests());
}

// Builds a map of group to member to number. A member without a result has no key at all, which
// differs from the negative codes for a failed test.
QVariantMap MainWindowModel::proxyLatencies() const {
  QVariantMap out;
  for (const auto& [group, state] : tunnel_.latency().proxyLatencies()) {
    QVariantMap members;
    // A present delay wins over the refused flag. The test is for presence, not value: a delay of
    // 42 gives 42.0 and a delay of 0 gives 0.0, while no delay gives -3.0 if refused and -1.0
    // otherwise.
    for (const auto& result : state.results) {
      // The proxies page's encoding: -1 timed out, -3 refused.
      members.insert(page_text(result.member), result.delayMilliseconds ? static_cast<double>(*result.delayMilliseconds)
                                               : result.refused         ? -3.0
                                                                        : -1.0);
    }
    out.insert(page_text(group), members);
  }
  return out;
}

// Has the same group and member nesting as proxyLatencies, with each time in milliseconds since
// the Unix epoch.
QVariantMap MainWindowModel::latencyMeasuredAt() const {
  QVariantMap out;
  for (const auto& [group, members] : tunnel_.latency().latencyMeasuredAt()) {
    QVariantMap times;
    for (const auto& [member, at] : members) times.insert(page_text(member), static_cast<double>(kit::unix_ms(at)));
    out.insert(page_text(group), times);
  }
  return out;
}

// Uses a map as a set: a verified member maps to true and others are absent, so a page can look a
// member up by name without searching a list.
QVariantMap MainWindowModel::verifiedLatencies() const {
  QVariantMap out;
  for (const auto& [group, members] : tunnel_.latency().verifiedMembers()) {
    QVariantMap verified;
    for (const auto& member : members) verified.insert(page_text(member), true);
    out.insert(page_text(group), verified);
  }
  return out;
}

QVariantList MainWindowModel::proxySwitchLog() const {
  QVariantList out;
  // Ids count from 1 in the log's order and are assigned anew on each call. They are positions
  // within this list, not lasting identities of the events.
  int id = 0;
  for (const auto& event : tunnel_.routeState().switchLog.events()) {
    // Only returnedToPreferred has its own reason; an event of another kind is reported as
    // "unresponsive".
    QVariantMap entry{{QStringLiteral("id"), ++id},
                      {QStringLiteral("group"), page_text(event.group)},
                      {QStringLiteral("dateMs"), static_cast<double>(kit::unix_ms(event.at))},
                      {QStringLiteral("to"), page_text(event.to)},
                      {QStringLiteral("reason"), event.kind == kit::ProxySwitchEvent::Kind::returnedToPreferred
                                                     ? QStringLiteral("preferredRecovered")
                                                     : QStringLiteral("unresponsive")}};
    // An event without a previous member omits "from" instead of carrying an empty name.
    if (!event.from.empty()) entry.insert(QStringLiteral("from"), page_text(event.from));
    out.append(entry);
  }
  return out;
}

// Reads the names from the profile's own overrides rather than from its summary, so
// suggestedParentProxyGroup can tell the user's groups from the rest.
QStringList MainWindowModel::customProxyGroups() const {
  QStringList out;
  const auto& profile = tunnel_.activeProfile();
  if (!profile || !profile->overrides) return out;
  for (const auto& group : profile->overrides->customGroups) out.append(page_text(group.name));
  return out;
}

QString MainWindowModel::suggestedParentProxyGroup() const {
  const auto& summary = tunnel_.activeProfileSummary();
  if (!summary) return {};
  const QStringList custom = customProxyGroups();
  // Takes the first group, in the policy's order, that is not a custom one. With groups Mine and
  // Main to verify and Mine custom, the result is Main; if all of them are custom, it is empty.
  for (const auto& group : kit::ProxyConnectionReadinessPolicy::groupsToVerify(*summary)) {
    if (!custom.contains(page_text(group.name))) return page_text(group.name);
  }
  return {};
}

bool MainWindowModel::closesConnectionsOnProxySwitch() const { return tunnel_.closesConnectionsOnProxySwitch(); }
bool MainWindowModel::testsLatencyWhenProxiesOpen() const { return tunnel_.testsLatencyWhenProxiesOpen(); }

// Like the other detached operations here, this returns without waiting and reports no result. The
// page learns of the outcome through the signals wired in connectPageSources.
void MainWindowModel::requestProxySelection(const QString& group, const QString& member) {
  tunnel_.selection().requestProxySelection(group.toStdString(), member.toStdString()).detach();
}
// Goes through the tunnel manager, not the selection model's requestProxySelection, which serves a
// plain manual choice.
void MainWindowModel::selectPreferredMember(const QString& group, const QString& member) {
  tunnel_.returnToPreferredMember(group.toStdString(), member.toStdString()).detach();
}
void MainWindowModel::setProxySelectionMode(const QString& mode, const QString& group) {
  // An unknown mode text fails to parse and leaves the group's mode as it is.
  if (const auto parsed = selection_mode_from(mode)) tunnel_.setProxySelectionMode(*parsed, group.toStdString()).detach();
}
void MainWindowModel::testLatency(const QString& group) { tunnel_.latency().testLatency(group.toStdString()).detach(); }
// The member comes before the group, in this signature and in the two-argument testLatency. Both
// are strings, so the compiler would not notice a swap.
void MainWindowModel::testMemberLatency(const QString& member, const QString& group) {
  tunnel_.latency().testLatency(member.toStdString(), group.toStdString()).detach();
}
void MainWindowModel::testLatencyOnProxiesOpenIfNeeded(const QString& group) {
  // This check takes the scheduler's wall_now(), whereas refreshProxySelectionIfStale takes its
  // now(). Keep each clock with its own call.
  tunnel_.latency().testLatencyOnProxiesOpenIfNeeded(group.toStdString(), tunnel_.scheduler().wall_now()).detach();
}
void MainWindowModel::refreshProxySelectionIfStale(const QString& group) {
  tunnel_.selection().refreshProxySelectionIfStale(group.toStdString(), tunnel_.scheduler().now()).detach();
}
void MainWindowModel::setClosesConnectionsOnProxySwitch(bool closes) { tunnel_.setClosesConnectionsOnProxySwitch(closes); }
bool MainWindowModel::isDomesticOptimizationEnabled() const { return tunnel_.isDomesticOptimizationEnabled; }
void MainWindowModel::setDomesticOptimizationEnabled(bool enabled) { tunnel_.setDomesticOptimizationEnabled(enabled); }
void MainWindowModel::setTestsLatencyWhenProxiesOpen(bool tests) { tunnel_.setTestsLatencyWhenProxiesOpen(tests); }

// ----- the Connections page -----

QVariantList MainWindowModel::connections() const {
  return connection_record_list(tunnel_.telemetry().snapshot().connections);
}
// Gives the scheduler's wall time in Unix milliseconds, the same unit as a row's startedAtUnixMs,
// so the two can be subtracted to get a connection's age.
double MainWindowModel::nowUnixMs() const { return static_cast<double>(kit::unix_ms(tunnel_.scheduler().wall_now())); }

void MainWindowModel::closeConnection(const QString& transport, const QString& destination, int port,
                                      double startedAtUnixMs) {
  tunnel_.closeConnections(row_close_request(transport, destination, port, startedAtUnixMs)).detach();
}

void MainWindowModel::closeConnectionsOfApp(const QString& key) {
  // The apps of the listed connections with that grouping key, each once.
  std::vector<kit::ConnectionCloseApp> apps;
  // Walks the snapshot as it is at the moment of the call, so connections that appeared or ended
  // since the page last read the list are accounted for.
  for (const auto& c : tunnel_.telemetry().snapshot().connections) {
    // The key is computed from identifier and path for each connection, so the argument must come
    // from the same presentation function.
    if (plain_source_app_presentation(c.sourceSigningIdentifier, c.sourceExecutablePath).key() != key.toStdString())
      continue;
    kit::ConnectionCloseApp app{c.sourceSigningIdentifier, c.sourceExecutablePath};
    // Several connections of one app collapse into one entry, while different apps sharing the key
    // each keep theirs. For connections of A, A and B under one key, the request names A and B.
    if (std::find(apps.begin(), apps.end(), app) == apps.end()) apps.push_back(std::move(app));
  }
  // The app's connections may have ended since the row was drawn; then no request is sent, instead
  // of one with an empty list.
  if (apps.empty()) return;
  tunnel_.closeConnections(kit::ConnectionCloseRequest::closing(std::move(apps))).detach();
}

void MainWindowModel::closeAllConnections() { tunnel_.closeConnections(kit::ConnectionCloseRequest::all()).detach(); }

void MainWindowModel::addDestinationRule(const QString& kind, const QString& value, bool noResolve,
                                         const QString& target, const QString& transport, const QString& destination,
                                         int port, double startedAtUnixMs) {
  const auto parsed = kit::custom_rule_kind_from_text(kind.toStdString());
  // Checks everything before a task is created, so a missing rules model, an unknown kind or an
  // empty value changes no rule and closes no connection.
  if (!customRules_ || !parsed || value.isEmpty()) return;
  auto change = customRules_->addCustomRule(*parsed, value.toStdString(), noResolve,
                                            kit::CustomRuleTarget::from_raw(target.toStdString()));
  // The row request is built here from the arguments, so the detached task owns its data and does
  // not depend on the caller's strings.
  change_rule_then_close_row(tunnel_, std::move(change), row_close_request(transport, destination, port, startedAtUnixMs))
      .detach();
}

void MainWindowModel::removeDestinationRule(const QString& kind, const QString& value, const QString& transport,
                                            const QString& destination, int port, double startedAtUnixMs) {
  const auto parsed = kit::custom_rule_kind_from_text(kind.toStdString());
  if (!customRules_ || !parsed) return;
  // Rules are deleted by id, so the rule is first looked up by kind and value. If none matches,
  // the method ends without closing the row's connection.
  const auto existing = customRules_->existingCustomRule(*parsed, value.toStdString());
  if (!existing) return;
  auto change = customRules_->deleteCustomRule(existing->id);
  change_rule_then_close_row(tunnel_, std::move(change), row_close_request(transport, destination, port, startedAtUnixMs))
      .detach();
}

// Uses the same lookup as removeDestinationRule. An empty result stands for no rule, an unknown
// kind or no rules model alike.
QString MainWindowModel::destinationRuleTarget(const QString& kind, const QString& value) const {
  const auto parsed = kit::custom_rule_kind_from_text(kind.toStdString());
  if (!customRules_ || !parsed) return {};
  const auto existing = customRules_->existingCustomRule(*parsed, value.toStdString());
  return existing ? page_text(existing->target.rawString()) : QString();
}

void MainWindowModel::setApplicationRule(const QString& identifier, const QString& path, const QString& name,
                                         const QString& target) {
  // Either the identifier or the path is enough to name an application; with both empty there is
  // nothing to attach a rule to.
  if (!customRules_ || (identifier.isEmpty() && path.isEmpty())) return;
  // Unlike addDestinationRule, this only changes the rule and leaves the application's open
  // connections running.
  change_rule(customRules_->setApplicationRule(optional_text(identifier), optional_text(path), name.toStdString(),
                                               kit::CustomRuleTarget::from_raw(target.toStdString())))
      .detach();
}

void MainWindowModel::removeApplicationRule(const QString& identifier, const QString& path) {
  if (!customRules_) return;
  // Finds the rule by the application's identifier and path, then deletes it by its id; no match
  // means nothing to do.
  const auto existing = customRules_->applicationRule(optional_text(identifier), optional_text(path));
  if (!existing) return;
  change_rule(customRules_->deleteCustomRule(existing->id)).detach();
}

// Reports the target of the application's rule as raw text, or an empty string when it has none.
QString MainWindowModel::applicationRuleTarget(const QString& identifier, const QString& path) const {
  if (!customRules_ || (identifier.isEmpty() && path.isEmpty())) return {};
  const auto existing = customRules_->applicationRule(optional_text(identifier), optional_text(path));
  return existing ? page_text(existing->target.rawString()) : QString();
}

}  // namespace app

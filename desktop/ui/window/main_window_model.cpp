/*
 * Turns the state of one TunnelManager, and of the telemetry, latency, selection and statistics
 * models it owns, into Qt values that views can bind to, and sends view actions back to it.
 * Getters compute their result from the manager at each call; the traffic sample queues are the
 * values gathered over time here. Model signals are wired in the constructor to a few coarse
 * notifications, so one change makes views re-read a whole group of properties. Actions check or
 * parse their input where needed, start a detached task and return at once, so a result becomes
 * visible through a later notification and not through a return value.
 */
#include "desktop/ui/window/main_window_model.h"

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/network_setup_state.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

// The lookup runs at each getter call and nothing is cached, so emitting changed after a language
// switch is enough to bring new text to the views.
QString localized_text(const std::string& key) {
  return AppLanguageController::localized(QString::fromStdString(key));
}

// The returned words are a contract with the views, which receive them as strings, so renaming an
// enumerator must not change its word. The switch has no default label, which lets a compiler warn
// when a new kind is added without a name.
const char* setup_state_name(NetworkSetupStepState::Kind kind) {
  using Kind = NetworkSetupStepState::Kind;
  switch (kind) {
    case Kind::checking: return "checking";
    case Kind::needsSetup: return "needsSetup";
    case Kind::installing: return "installing";
    case Kind::awaitingApproval: return "awaitingApproval";
    case Kind::configuring: return "configuring";
    case Kind::ready: return "ready";
    case Kind::restartRequired: return "restartRequired";
    case Kind::failed: return "failed";
  }
  // Reached just for a value outside the listed enumerators, so that the function still returns a
  // valid string.
  return "checking";
}

const char* transport_name(kit::DNSUpstreamTransport transport) {
  using T = kit::DNSUpstreamTransport;
  switch (transport) {
    case T::udp: return "udp";
    case T::tcp: return "tcp";
    case T::dot: return "dot";
    case T::doh: return "doh";
    case T::dhcp: return "dhcp";
    case T::doq: return "doq";
    case T::system: return "system";
  }
  return "udp";
}

const char* resolution_mode_name(kit::DNSResolutionMode mode) {
  using M = kit::DNSResolutionMode;
  switch (mode) {
    case M::normal: return "normal";
    case M::fakeIP: return "fakeIP";
    case M::redirHost: return "redirHost";
    case M::unknown: return "unknown";
  }
  return "unknown";
}

// Copies the samples in queue order, oldest first, so a view holds its own list while the queue
// goes on changing.
QVariantList sample_list(const std::deque<double>& samples) {
  QVariantList list;
  for (double sample : samples) list.append(sample);
  return list;
}

}  // namespace

// The manager is kept by reference and must outlive this object. The connections name this object
// as receiver, so Qt drops them when it is destroyed.
MainWindowModel::MainWindowModel(TunnelManager& tunnel, QString applicationVersion, QObject* parent)
    : QObject(parent), tunnel_(tunnel), applicationVersion_(std::move(applicationVersion)) {
  // The manager supplies the list of its connection state signals, so a signal added to that list
  // reaches the views without a change here.
  for (auto signal : TunnelManager::connectionStateSignals()) {
    connect(&tunnel_, signal, this, &MainWindowModel::changed);
  }
  connect(&tunnel_, &TunnelManager::dnsRuntimePolicyChanged, this, &MainWindowModel::changed);
  // Snapshots go through recordTrafficSample and not straight to trafficChanged, because the new
  // rates must be in the queues before views re-read them.
  connect(&tunnel_.telemetry(), &TelemetryModel::snapshotChanged, this, &MainWindowModel::recordTrafficSample);
  // The command palette's node entries.
  connect(&tunnel_.selection(), &ProxySelectionModel::proxySelectionsChanged, this, &MainWindowModel::changed);
  connect(&tunnel_.latency(), &ProxyLatencyModel::latencyRequestsChanged, this, &MainWindowModel::changed);
  // The exit row's latency; the graph's cadence.
  connect(&tunnel_.latency(), &ProxyLatencyModel::proxyLatenciesChanged, this, &MainWindowModel::changed);
  connect(&tunnel_.telemetry(), &TelemetryModel::telemetryPreferenceChanged, this, &MainWindowModel::changed);
  connect(&tunnel_.statistics(), &TrafficStatisticsModel::ledgerChanged, this, &MainWindowModel::statisticsChanged);
  connectPageSources();
}

// fromUtf8 is given a bare pointer and reads to the terminating zero, so the name behind the view
// must be zero-terminated. routingMode and the format in engineSwitchFailureText depend on the
// same thing.
QString MainWindowModel::state() const { return QString::fromUtf8(state_name(tunnel_.state().kind).data()); }
// A failure text is one of the model's own sentences (looked up) or an
// error's description that has none (shown as it is).
QString MainWindowModel::failureMessage() const { return localized_text(tunnel_.state().failureText); }
QString MainWindowModel::statusBadgeTitle() const { return localized_text(tunnel_.statusBadgeTitle()); }
QString MainWindowModel::statusDetailText() const { return localized_text(tunnel_.statusDetailText()); }
QString MainWindowModel::primaryActionTitle() const { return localized_text(tunnel_.primaryActionTitle()); }
bool MainWindowModel::canToggleConnection() const { return tunnel_.canToggleConnection(); }
bool MainWindowModel::hasAcceptedPrivacyDisclosure() const { return tunnel_.hasAcceptedPrivacyDisclosure(); }
bool MainWindowModel::isNetworkSetupRequired() const { return tunnel_.isNetworkSetupRequired(); }
bool MainWindowModel::systemExtensionApprovalRequired() const { return tunnel_.systemExtensionApprovalRequired(); }
bool MainWindowModel::isSwitchingNetworkEngine() const { return tunnel_.isSwitchingNetworkEngine(); }
// Fills the format in the order engine that was tried, cause, engine that was restored. A
// translation has to keep these three arguments in mind. Both titles and the cause are looked up
// on their own before they are inserted.
QString MainWindowModel::engineSwitchFailureText() const {
  const auto& failure = tunnel_.engineSwitchFailure();
  if (!failure) return {};
  auto title = [](kit::NetworkEngineMode mode) { return localized_text(std::string(engine_title(mode))); };
  return AppLanguageController::localizedFormat(QString::fromUtf8(kEngineSwitchFailureFormat.data()),
                                                title(failure->target), localized_text(failure->cause),
                                                title(failure->restored));
}
// The notice brings its own sentence format, which takes the port first and the reason second. The
// reason is inserted as it stands, unlike the cause in engineSwitchFailureText, which is looked up
// first.
QString MainWindowModel::listenerFailureText() const {
  const auto notice = tunnel_.listenerFailure();
  if (!notice) return {};
  return AppLanguageController::localizedFormat(QString::fromStdString(notice->messageFormat),
                                                static_cast<qint64>(notice->port),
                                                QString::fromStdString(notice->reason));
}
int MainWindowModel::listenerFailurePort() const {
  const auto notice = tunnel_.listenerFailure();
  // A view can compare this port with the one in its field, and 0 marks that there is no notice.
  return notice ? notice->port : 0;
}
QString MainWindowModel::listenerFailureFieldNote() const {
  const auto notice = tunnel_.listenerFailure();
  if (!notice) return {};
  return AppLanguageController::localizedFormat(QString::fromStdString(notice->fieldNoteFormat),
                                                static_cast<qint64>(notice->port));
}
bool MainWindowModel::isAutomaticRouteRecovering() const { return tunnel_.isAutomaticRouteRecovering; }
// A double holds whole milliseconds exactly up to 2^53, far beyond present Unix times, and is the
// number type that JavaScript uses.
double MainWindowModel::connectedSince() const { return static_cast<double>(tunnel_.connectedSinceMs()); }
QString MainWindowModel::networkEngineMode() const { return tunnel_.networkEngineModeText(); }
QString MainWindowModel::routingMode() const {
  return QString::fromUtf8(kit::routing_mode_name(tunnel_.routingMode()).data());
}
bool MainWindowModel::canChangeNetworkEngine() const { return tunnel_.canChangeNetworkEngine(); }
bool MainWindowModel::canChangeRoutingMode() const { return tunnel_.canChangeRoutingMode(); }
// An absent reason becomes an empty string, so views test for emptiness instead of null.
QString MainWindowModel::changeBlockedReason() const {
  const auto reason = tunnel_.changeBlockedReason();
  return reason ? localized_text(*reason) : QString();
}
QString MainWindowModel::routeChangeBlockedReason() const {
  const auto reason = tunnel_.routeChangeBlockedReason();
  return reason ? localized_text(*reason) : QString();
}
bool MainWindowModel::hasActiveProfile() const { return tunnel_.activeProfile().has_value(); }
QString MainWindowModel::activeProfileName() const {
  return tunnel_.activeProfile() ? QString::fromStdString(tunnel_.activeProfile()->name) : QString();
}
int MainWindowModel::proxyCount() const {
  const auto& summary = tunnel_.activeProfileSummary();
  // 0 stands both for a profile without proxies and for no summary at all; hasActiveProfile tells
  // whether a profile is active.
  return summary ? static_cast<int>(summary->proxyCount) : 0;
}
int MainWindowModel::ruleCount() const {
  const auto& summary = tunnel_.activeProfileSummary();
  return summary ? static_cast<int>(summary->ruleCount) : 0;
}

// The exit in use: the profile's first group and the member selected in it.
QString MainWindowModel::activeOutletGroup() const {
  const auto& summary = tunnel_.activeProfileSummary();
  // The emptiness test must come before front(), which is undefined on an empty container.
  if (!summary || summary->proxyGroups.empty()) return {};
  return QString::fromStdString(summary->proxyGroups.front().name);
}
// Takes the name of the first group and looks it up in the selections. The result is empty when
// there is no group, when the selections have no entry for it, or when the entry has no selected
// member.
QString MainWindowModel::activeOutletName() const {
  const auto& summary = tunnel_.activeProfileSummary();
  if (!summary || summary->proxyGroups.empty()) return {};
  const auto& selections = tunnel_.selection().proxySelections();
  const auto found = selections.find(summary->proxyGroups.front().name);
  if (found == selections.end() || !found->second.selected) return {};
  return QString::fromStdString(*found->second.selected);
}
// Resolves a selected automatic group to the node it currently uses. With "Auto" selected and a
// leaf entry "Auto" -> "Node 3" the result is "Node 3"; with "Node 3" selected directly there is
// no such entry and the name itself is returned. One lookup is made, so the leaf map has to hold
// final nodes and not further groups.
QString MainWindowModel::activeOutletVia() const {
  const QString node = activeOutletName();
  if (node.isEmpty()) return {};
  const auto& leaves = tunnel_.selection().automaticGroupLeaves();
  const auto leaf = leaves.find(node.toStdString());
  return leaf != leaves.end() ? QString::fromStdString(leaf->second) : node;
}

QString MainWindowModel::connectionQuality() const {
  switch (tunnel_.connectionQuality()) {
    // The word given to views differs from the enumerator here: notChecked becomes "unchecked".
    case kit::ConnectionQuality::notChecked: return QStringLiteral("unchecked");
    case kit::ConnectionQuality::checking: return QStringLiteral("checking");
    case kit::ConnectionQuality::verified: return QStringLiteral("verified");
    case kit::ConnectionQuality::incomplete: return QStringLiteral("incomplete");
  }
  return QStringLiteral("unchecked");
}
// The three recovery getters hand out plan fields as plain integers, so views depend on the
// numeric values, and reordering the constants behind them changes what a view sees.
int MainWindowModel::recoveryReason() const { return tunnel_.recoveryPlan().issue; }
int MainWindowModel::recoveryPrimaryAction() const { return tunnel_.recoveryPlan().primaryAction; }
int MainWindowModel::recoverySecondaryAction() const { return tunnel_.recoveryPlan().secondaryAction; }

// The current rate is read from the snapshot and not from the sample queue, so it is available
// before the first sample has been recorded.
double MainWindowModel::downloadRate() const {
  return static_cast<double>(tunnel_.telemetry().snapshot().downloadRate);
}
double MainWindowModel::uploadRate() const { return static_cast<double>(tunnel_.telemetry().snapshot().uploadRate); }
int MainWindowModel::connectionCount() const {
  return static_cast<int>(tunnel_.telemetry().snapshot().connections.size());
}
QVariantList MainWindowModel::downloadSamples() const { return sample_list(downloadSamples_); }
QVariantList MainWindowModel::uploadSamples() const { return sample_list(uploadSamples_); }

// Both queues grow and shrink together, so the same index in each belongs to the same snapshot.
// With 30 samples held, a push makes 31 and the trim drops the oldest, leaving 30. The signal
// comes last so that listeners read queues that are already trimmed.
void MainWindowModel::recordTrafficSample() {
  const auto& snapshot = tunnel_.telemetry().snapshot();
  downloadSamples_.push_back(static_cast<double>(snapshot.downloadRate));
  uploadSamples_.push_back(static_cast<double>(snapshot.uploadRate));
  while (downloadSamples_.size() > kTrafficSampleCount) downloadSamples_.pop_front();
  while (uploadSamples_.size() > kTrafficSampleCount) uploadSamples_.pop_front();
  emit trafficChanged();
}

QVariantList MainWindowModel::networkSetupSteps() const {
  // The position carries the meaning: the first state belongs to "transparent" and the second to
  // "tun". The manager's order and this array must stay in step. The words are the ones
  // setNetworkEngineMode accepts.
  static const char* const engines[] = {"transparent", "tun"};
  QVariantList steps;
  const auto states = tunnel_.networkSetupStepStates();
  // The second bound keeps the index inside the two-entry name array even if more states are
  // returned.
  for (std::size_t i = 0; i < states.size() && i < 2; ++i) {
    steps.append(QVariantMap{{QStringLiteral("engine"), QString::fromLatin1(engines[i])},
                             {QStringLiteral("state"), QString::fromLatin1(setup_state_name(states[i].kind))},
                             {QStringLiteral("message"), localized_text(states[i].message)},
                             {QStringLiteral("retryable"), states[i].retryable}});
  }
  return steps;
}

// The setup page's primary action from the engines' states: finish once
// setup may finish; wait while a step is under way or the user is asked;
// retry after a failure that may pass; a restart when that is all that is
// left; else start.
QString MainWindowModel::networkSetupPrimaryAction() const {
  using Kind = NetworkSetupStepState::Kind;
  const auto states = tunnel_.networkSetupStepStates();
  // A running setup outranks the individual states, so the button stays on "waiting" between steps
  // even if the states alone would give another answer.
  if (tunnel_.isRunningNetworkSetup()) return QStringLiteral("waiting");
  // Asked before the flags below are gathered, so a setup that may finish offers "finish" even
  // when one engine is still busy or has failed.
  if (canFinishNetworkSetup(states)) return QStringLiteral("finish");
  // The flags are collected over the whole list first, so the answer depends on which states occur
  // and not on the order of the engines.
  bool busy = false, retry = false, restart = false, pending = false;
  for (const auto& s : states) {
    busy |= s.kind == Kind::checking || s.kind == Kind::installing || s.kind == Kind::configuring ||
            s.kind == Kind::awaitingApproval;
    retry |= s.kind == Kind::failed && s.retryable;
    restart |= s.kind == Kind::restartRequired;
    pending |= s.kind == Kind::needsSetup;
  }
  if (busy) return QStringLiteral("waiting");
  // A retryable failure beside a required restart gives "retry", so the restart is offered once
  // the failure is out of the way.
  if (retry) return QStringLiteral("retry");
  // A restart with another engine in needsSetup gives "start", since there is still something to
  // set up. A failure that is not retryable sets no flag and, on its own, also ends at "start".
  if (restart && !pending) return QStringLiteral("restart");
  return QStringLiteral("start");
}
bool MainWindowModel::isRunningNetworkSetup() const { return tunnel_.isRunningNetworkSetup(); }

// Needs nothing from the model object, so it can be used on any summary. The key names are what
// the views read, and profileIPv6Enabled comes from the summary itself while the other entries
// come from its DNS part.
QVariantMap dns_summary_map(const kit::ProfileConfigurationSummary& summary) {
  const kit::DNSConfigurationSummary& dns = summary.dns;
  QVariantList transports;
  for (auto transport : dns.upstreamTransports) transports.append(QString::fromLatin1(transport_name(transport)));
  // Counts are converted to double so that they reach the views as ordinary JavaScript numbers.
  return QVariantMap{
      {QStringLiteral("isPresent"), dns.isPresent},
      {QStringLiteral("isEnabled"), dns.isEnabled},
      {QStringLiteral("ipv6Enabled"), dns.ipv6Enabled},
      {QStringLiteral("profileIPv6Enabled"), summary.profileIPv6Enabled},
      {QStringLiteral("resolutionMode"), QString::fromLatin1(resolution_mode_name(dns.resolutionMode))},
      {QStringLiteral("primaryCount"), static_cast<double>(dns.primaryCount)},
      {QStringLiteral("fallbackCount"), static_cast<double>(dns.fallbackCount)},
      {QStringLiteral("bootstrapCount"), static_cast<double>(dns.bootstrapCount)},
      {QStringLiteral("proxyHostnameCount"), static_cast<double>(dns.proxyHostnameCount)},
      {QStringLiteral("policyRuleCount"), static_cast<double>(dns.policyRuleCount)},
      {QStringLiteral("bypassFilterCount"), static_cast<double>(dns.bypassFilterCount)},
      {QStringLiteral("upstreamTransports"), transports},
      {QStringLiteral("usesProfileAddressPool"), dns.usesProfileAddressPool},
      {QStringLiteral("hasLocalListener"), dns.hasLocalListener},
      {QStringLiteral("hasFallbackFilter"), dns.hasFallbackFilter},
      {QStringLiteral("hasEDNSSubnet"), dns.hasEDNSSubnet},
  };
}

QVariantMap MainWindowModel::dnsSummary() const {
  const auto& summary = tunnel_.activeProfileSummary();
  // Without a summary the map is empty, so even isPresent is missing rather than false, and a view
  // must cope with an absent key.
  return summary ? dns_summary_map(*summary) : QVariantMap();
}

namespace {

// These words are used in both directions: dnsRuntimePolicy sends them out and runtime_mode_from
// compares against them. They must therefore differ from one another, or the first match would
// win.
const char* runtime_mode_name(kit::DNSRuntimeResolutionMode mode) {
  using M = kit::DNSRuntimeResolutionMode;
  switch (mode) {
    case M::followProfile: return "followProfile";
    case M::normal: return "normal";
    case M::fakeIP: return "fakeIP";
    case M::redirHost: return "redirHost";
  }
  return "followProfile";
}

const char* runtime_boolean_name(kit::DNSRuntimeBoolean value) {
  using B = kit::DNSRuntimeBoolean;
  switch (value) {
    case B::followProfile: return "followProfile";
    case B::off: return "off";
    case B::on: return "on";
  }
  return "followProfile";
}

// Parses by comparing with the name of each listed mode, so there is no second table to maintain.
// A mode left out of the list could be shown but not set. A missing map key arrives as an invalid
// QVariant, whose text is empty and matches no name.
std::optional<kit::DNSRuntimeResolutionMode> runtime_mode_from(const QVariant& value) {
  for (auto mode : kit::kAllDNSRuntimeResolutionModes)
    if (value.toString() == QLatin1String(runtime_mode_name(mode))) return mode;
  return std::nullopt;
}

std::optional<kit::DNSRuntimeBoolean> runtime_boolean_from(const QVariant& value) {
  for (auto choice : kit::kAllDNSRuntimeBooleans)
    if (value.toString() == QLatin1String(runtime_boolean_name(choice))) return choice;
  return std::nullopt;
}

}  // namespace

// Uses the same keys and words that setDNSRuntimePolicy reads, so a view can take this map, change
// one entry and send the whole map back.
QVariantMap MainWindowModel::dnsRuntimePolicy() const {
  const kit::DNSRuntimePolicy& policy = tunnel_.dnsRuntimePolicy;
  return QVariantMap{{QStringLiteral("resolutionMode"), QString::fromLatin1(runtime_mode_name(policy.resolutionMode))},
                     {QStringLiteral("ipv6"), QString::fromLatin1(runtime_boolean_name(policy.ipv6))},
                     {QStringLiteral("respectRules"), QString::fromLatin1(runtime_boolean_name(policy.respectRules))}};
}

bool MainWindowModel::canEditDNSRuntimePolicy() const { return tunnel_.canEditDNSRuntimePolicy(); }

bool MainWindowModel::isUpdatingDNSRuntimePolicy() const { return tunnel_.isUpdatingDNSRuntimePolicy(); }
bool MainWindowModel::dnsRuntimePolicyMessageIsError() const { return tunnel_.dnsRuntimePolicyMessageIsError(); }

QString MainWindowModel::dnsRuntimePolicyMessage() const {
  const auto& message = tunnel_.dnsRuntimePolicyMessage();
  return message ? localized_text(*message) : QString();
}

// The policy is taken whole or not at all. A map with resolutionMode "fakeIP" and ipv6 "on" but no
// respectRules is dropped, and the stored policy is not touched.
void MainWindowModel::setDNSRuntimePolicy(const QVariantMap& value) {
  const auto mode = runtime_mode_from(value.value(QStringLiteral("resolutionMode")));
  const auto ipv6 = runtime_boolean_from(value.value(QStringLiteral("ipv6")));
  const auto rules = runtime_boolean_from(value.value(QStringLiteral("respectRules")));
  // Tested before the optionals are dereferenced below. The edit lock and the active profile are
  // checked again here because the state may have changed since the view was drawn. A rejected
  // call gives no message.
  if (!mode || !ipv6 || !rules || !canEditDNSRuntimePolicy() || !tunnel_.activeProfile()) return;
  // The last two values have the same type, so swapping them would compile without an error; their
  // order must follow the fields of the policy.
  tunnel_.setDNSRuntimePolicy(kit::DNSRuntimePolicy{*mode, *ipv6, *rules}).detach();
}

void MainWindowModel::setEnabled(bool enabled) { tunnel_.setEnabled(enabled, false).detach(); }
void MainWindowModel::acceptPrivacyDisclosure() { tunnel_.acceptPrivacyDisclosure().detach(); }
void MainWindowModel::prepare() { tunnel_.prepare().detach(); }
void MainWindowModel::setRoutingMode(const QString& mode) {
  const auto parsed = kit::routing_mode_from_name(mode.toStdString());
  // An unknown mode name is ignored and leaves the current mode in place.
  if (parsed) tunnel_.setRoutingMode(*parsed).detach();
}
void MainWindowModel::setNetworkEngineMode(const QString& mode) {
  // The comparison is exact and case-sensitive, so "TUN" or an empty text starts nothing.
  if (mode == QLatin1String("tun")) {
    tunnel_.setNetworkEngineMode(kit::NetworkEngineMode::tun).detach();
  } else if (mode == QLatin1String("transparent")) {
    tunnel_.setNetworkEngineMode(kit::NetworkEngineMode::transparent).detach();
  }
}
void MainWindowModel::refreshNetworkSetupStates() { tunnel_.refreshNetworkSetupStates().detach(); }
void MainWindowModel::runNetworkSetup() { tunnel_.runNetworkSetup().detach(); }
void MainWindowModel::openNetworkExtensionSettings() { tunnel_.openNetworkExtensionSettings().detach(); }
void MainWindowModel::finishNetworkSetup() { tunnel_.finishNetworkSetup().detach(); }
void MainWindowModel::setTelemetryDemand(const QString& level, const QString& source) {
  // An unrecognised level counts as none instead of being ignored, so a misspelt word withdraws
  // the demand of that source. This differs from the two mode setters above, where an unknown word
  // changes nothing.
  const TelemetryDemand demand = level == QLatin1String("realtime")     ? TelemetryDemand::realtime
                                 : level == QLatin1String("background") ? TelemetryDemand::background
                                                                         : TelemetryDemand::none;
  tunnel_.telemetry().setTelemetryDemand(demand, source.toStdString());
}

QString MainWindowModel::formattedDuration(double seconds) const {
  return AppLanguageController::formattedDuration(seconds, true);
}

// The current time is an argument, so the caller decides when the text advances: in a QML binding,
// a changing nowMs causes the new evaluation, as a method call has no notify signal of its own.
QString MainWindowModel::connectedElapsedText(double sinceMs, double nowMs) const {
  return AppLanguageController::connectedElapsedText(sinceMs, nowMs);
}

}  // namespace app

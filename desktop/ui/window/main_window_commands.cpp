// The main window's commands (menus, palette, the exit row's latency, the
// live graph's history) and its update notice, over the application model
// and the software updater.
#include <algorithm>

#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/support/software_updater.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/ui/window/main_window_model.h"
#include "kit/policies/latency_index.h"

namespace app {

// Packs a reading into one value: milliseconds when the node answered, -1 for a timeout, -2 while
// testing, -3 for a refusal. An invalid QVariant means there is nothing to show, because no outlet
// is active or the node is untested. Whoever reads this must check for the negative codes before
// treating the number as a time.
QVariant MainWindowModel::activeOutletLatency() const {
  const QString group = activeOutletGroup();
  const QString node = activeOutletName();
  if (group.isEmpty() || node.isEmpty()) return {};
  const auto& latencies = tunnel_.latency().proxyLatencies();
  const auto found = latencies.find(group.toStdString());
  // Stays empty when the group has no results yet. resolve() is still called, since a test may
  // already be running for the node.
  std::optional<kit::ProxyLatencyState> results;
  if (found != latencies.end()) results = found->second;
  const auto reading = kit::ProxyLatencyReading::resolve(
      node.toStdString(), results, tunnel_.latency().isTestingLatency(group.toStdString(), node.toStdString()));
  using Kind = kit::ProxyLatencyReading::Kind;
  switch (reading.kind) {
    case Kind::responded: return static_cast<double>(reading.milliseconds);
    case Kind::timedOut: return -1.0;
    case Kind::refused: return -3.0;
    case Kind::testing: return -2.0;
    case Kind::untested: return {};
  }
  return {};
}

// Builds a new list on each call, in the order of the samples. The date goes out as a double, the
// number type of QML's JavaScript, which holds millisecond timestamps exactly.
QVariantList MainWindowModel::trafficHistory() const {
  QVariantList list;
  for (const auto& sample : tunnel_.telemetry().history().samples()) {
    list.append(QVariantMap{{QStringLiteral("dateMs"), static_cast<double>(kit::unix_ms(sample.date))},
                            {QStringLiteral("download"), sample.download},
                            {QStringLiteral("upload"), sample.upload}});
  }
  return list;
}

bool MainWindowModel::isRealtimeTelemetryPreferred() const {
  return tunnel_.telemetry().isRealtimeTelemetryPreferred();
}
bool MainWindowModel::isBackgroundTelemetryPreferred() const {
  return tunnel_.telemetry().isBackgroundTelemetryPreferred();
}

bool MainWindowModel::canSelectAdjacentProxy() const { return tunnel_.selection().canSelectAdjacentProxy(); }
bool MainWindowModel::isLocalProxyAvailable() const { return tunnel_.isLocalProxyAvailable(); }

// An empty string means that no command could be made from the current settings.
QString MainWindowModel::terminalExportCommand() const {
  const auto command = tunnel_.localProxySettings().shellEnvironmentCommand();
  return command.ok() ? QString::fromStdString(*command) : QString();
}
QString MainWindowModel::terminalUnsetCommand() const {
  const auto text = kit::LocalProxySettings::clearShellEnvironmentCommand;
  // The length is passed along because the text is a view, which need not end in a null character.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Detached: the call returns without waiting for the reconnection, and no outcome is reported
// here.
void MainWindowModel::reconnect() { tunnel_.reconnect().detach(); }
void MainWindowModel::selectAdjacentProxy(bool next) {
  tunnel_.selection()
      .selectAdjacentProxy(next ? selection_policy::CycleDirection::next : selection_policy::CycleDirection::previous)
      .detach();
}

// Null is allowed and takes the updater away. The old one is disconnected first, so setting the
// same updater twice still leaves a single connection. The signal is emitted in each case, so that
// readers of the update properties ask again.
void MainWindowModel::setSoftwareUpdater(SoftwareUpdater* updater) {
  if (updater_) disconnect(updater_, nullptr, this, nullptr);
  updater_ = updater;
  if (updater_) connect(updater_, &SoftwareUpdater::changed, this, &MainWindowModel::updateChanged);
  emit updateChanged();
}
// Without an updater the update getters answer with an empty string or false, and the update
// commands do nothing.
QString MainWindowModel::availableUpdateVersion() const {
  return updater_ ? updater_->availableVersion() : QString();
}
bool MainWindowModel::canCheckForUpdates() const { return updater_ && updater_->canCheckForUpdates(); }
QString MainWindowModel::dismissedUpdateVersion() const {
  // A missing value, or one stored as something other than a string, reads as no dismissed
  // version.
  const auto stored = tunnel_.userDefaults().object(kDismissedUpdateVersionKey);
  return stored && std::holds_alternative<std::string>(*stored) ? QString::fromStdString(std::get<std::string>(*stored))
                                                                : QString();
}
void MainWindowModel::checkForUpdatesNow() {
  if (updater_) updater_->checkForUpdates();
}
void MainWindowModel::installUpdateNow() {
  if (updater_) updater_->installAvailableUpdate();
}
bool MainWindowModel::isInstallingUpdate() const { return updater_ && updater_->isInstalling(); }
QString MainWindowModel::updateInstallStatusText() const {
  return updater_ ? updater_->installStatusText() : QString();
}
bool MainWindowModel::updateInstallFailed() const {
  return updater_ && updater_->installPhaseValue() == SoftwareUpdater::InstallPhase::failed;
}
void MainWindowModel::dismissUpdateVersion(const QString& version) {
  // Dismissing the same version again neither writes nor signals. An empty version with nothing
  // stored also ends here.
  if (version == dismissedUpdateVersion()) return;
  (void)tunnel_.userDefaults().set(kDismissedUpdateVersionKey, version.toStdString());
  // The same signal as for the updater's own changes, so the notice is re-evaluated whichever side
  // changed.
  emit updateChanged();
}

}  // namespace app

#include "desktop/model/support/diagnostics_controller.h"

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/support/connectivity_diagnostics.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

namespace {

QVariantMap diagnostics_stage(const char* name, DiagnosticStageStatus status, const std::string& detail) {
  return {{QStringLiteral("name"), QLatin1String(name)},
          {QStringLiteral("status"), QString::fromUtf8(diagnostic_status_text(status).data())},
          {QStringLiteral("detail"), QString::fromStdString(detail)}};
}

}  // namespace

DiagnosticsController::DiagnosticsController(TunnelManager& tunnel, ConnectivityDiagnostics& diagnostics,
                                             std::filesystem::path reportDirectory, QObject* parent)
    : QObject(parent), tunnel_(tunnel), diagnostics_(diagnostics), reportDirectory_(std::move(reportDirectory)) {
  connect(&diagnostics_, &ConnectivityDiagnostics::changed, this, &DiagnosticsController::changed);
}

DiagnosticsController::~DiagnosticsController() { *alive_ = false; }

bool DiagnosticsController::isRunning() const { return diagnostics_.isRunning(); }
int DiagnosticsController::currentStage() const { return diagnostics_.currentStage(); }
QString DiagnosticsController::verdictTitle() const { return diagnostics_.verdictTitle(); }

QString DiagnosticsController::verdictExplanation() const {
  const auto& report = diagnostics_.report();
  if (!report) return {};
  return AppLanguageController::localized(QString::fromUtf8(diagnostic_verdict_explanation(report->verdict).data()));
}

QVariantList DiagnosticsController::stages() const {
  const auto& report = diagnostics_.report();
  if (!report) return {};
  return {diagnostics_stage("tunnel", report->tunnel.status, report->tunnel.detail),
          diagnostics_stage("dns", report->dns.status, report->dns.detail),
          diagnostics_stage("domestic", report->domestic.status, report->domestic.detail),
          diagnostics_stage("proxy", report->proxy.status, report->proxy.detail)};
}

void DiagnosticsController::runDiagnostics() {
  if (diagnostics_.isRunning()) return;
  DiagnosticRunInputs inputs;
  const auto kind = tunnel_.state().kind;
  inputs.isConnected = kind == TunnelState::Kind::connected;
  inputs.isConnecting = kind == TunnelState::Kind::connecting || kind == TunnelState::Kind::recovering;
  inputs.routingMode = tunnel_.routingMode();
  if (auto primary = tunnel_.selection().primaryProxyGroup()) {
    const auto& selections = tunnel_.selection().proxySelections();
    if (auto it = selections.find(primary->name); it != selections.end()) inputs.activeNodeName = it->second.selected;
  }
  diagnostics_.run(std::move(inputs)).detach();
}

void DiagnosticsController::saveDiagnosticReport() { saveReport().detach(); }

Task<void> DiagnosticsController::saveReport() {
  if (saving_) co_return;
  saving_ = true;
  reportMessage_.clear();
  emit changed();
  auto alive = alive_;
  auto bytes = co_await tunnel_.makeDiagnosticReport();
  if (!*alive) co_return;
  saving_ = false;
  if (!bytes.ok()) {
    reportMessage_ = AppLanguageController::localized(QString::fromStdString(bytes.error().description));
    reportMessageIsError_ = true;
  } else if (auto saved = save_diagnostic_report(reportDirectory_, *bytes, tunnel_.scheduler().wall_now()); !saved.ok()) {
    reportMessage_ = QString::fromStdString(saved.error().description);
    reportMessageIsError_ = true;
  } else {
    reportMessage_ = AppLanguageController::localizedFormat(QStringLiteral("Saved to %@"),
                                                            QString::fromStdString(saved->string()));
    reportMessageIsError_ = false;
  }
  emit changed();
}

}  // namespace app

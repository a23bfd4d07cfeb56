/*
 * Feeds a diagnostics page: it reads an engine's progress and report into display values, gathers
 * the inputs of a run from the tunnel, and creates and saves a support report. The values are
 * computed on each read from the current engine and tunnel, and one changed signal tells the view
 * to read them again. A run is started detached with its own hold on the engine, so replacing the
 * engine does not end it. The export goes from createReport through the save chooser to
 * finishExport, with the finished bytes waiting in between. Because that path can outlive a
 * showing of the page or the controller itself, it checks a shared life flag and a showing counter
 * after waiting.
 */
#include "desktop/model/support/diagnostics_controller.h"

#include <algorithm>
#include <cctype>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/support/connectivity_diagnostics.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

namespace {

QString diagnostics_key(const char* key) { return AppLanguageController::localized(QString::fromUtf8(key)); }

// Title and running text are lookup keys, translated when a row is built; the symbol is passed on
// as it stands.
struct StageText {
  const char* title;
  const char* symbol;
  const char* running;
};

// The four stages in the engine's order (stage numbers 1 to 4).
constexpr StageText kStages[] = {
    {"Tunnel & Node", "network", "Inspecting tunnel adapter and active profile..."},
    {"DNS & Fake-IP", "wand.and.stars", "Testing Fake-IP pool (198.18.0.0/15) resolution..."},
    {"Domestic Direct", "bolt.fill", "Probing domestic high-speed connectivity endpoint..."},
    {"Outbound Proxy Path", "globe.americas.fill", "Testing proxy node TCP connect and TLS handshake..."},
};

// Runs one diagnostics run while holding its engine: the page may start
// afresh meanwhile and drop it.
Task<void> run_holding(std::shared_ptr<ConnectivityDiagnostics> engine, DiagnosticRunInputs inputs) {
  // The shared pointer is a by-value parameter, so it lives in the coroutine's frame until the run
  // ends, even after the controller has let go of its own.
  co_await engine->run(std::move(inputs));
}

bool is_select_type(const std::string& type) {
  std::string lower = type;
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // outside ASCII can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "select";
}

}  // namespace

std::string_view diagnostic_verdict_symbol(DiagnosticVerdict verdict) {
  switch (verdict) {
    case DiagnosticVerdict::allHealthy: return "checkmark.seal.fill";
    case DiagnosticVerdict::proxyDegraded: return "exclamationmark.triangle.fill";
    case DiagnosticVerdict::proxyBlocked: return "xmark.octagon.fill";
    case DiagnosticVerdict::offlineOrCaptive: return "wifi.slash";
    case DiagnosticVerdict::tunnelDisconnected: return "power";
    case DiagnosticVerdict::dnsFailed: return "exclamationmark.circle.fill";
    case DiagnosticVerdict::unknown: return "questionmark.circle.fill";
    case DiagnosticVerdict::domainRulesBypassed: return "exclamationmark.triangle.fill";
    case DiagnosticVerdict::tlsIntercepted: return "lock.shield.fill";
  }
  // Reached only for a value that is none of the cases above; it then looks like unknown.
  return "questionmark.circle.fill";
}

std::string_view diagnostic_verdict_tint(DiagnosticVerdict verdict) {
  switch (verdict) {
    case DiagnosticVerdict::allHealthy: return "green";
    case DiagnosticVerdict::proxyDegraded:
    case DiagnosticVerdict::domainRulesBypassed:
    case DiagnosticVerdict::tlsIntercepted: return "orange";
    case DiagnosticVerdict::proxyBlocked:
    case DiagnosticVerdict::offlineOrCaptive:
    case DiagnosticVerdict::dnsFailed: return "red";
    case DiagnosticVerdict::tunnelDisconnected:
    case DiagnosticVerdict::unknown: return "secondary";
  }
  return "secondary";
}

// Rounds to whole milliseconds: 1234.6 gives "1235 ms" and 0.4 gives "0 ms".
QString diagnostic_duration_text(double milliseconds) { return QString::asprintf("%.0f ms", milliseconds); }

// With groups Auto (url-test) and Main (SELECT), and Main's selection being Tokyo, the result is
// Tokyo and the type of the proxy called Tokyo.
DiagnosticRunNode diagnostic_run_node(const std::optional<kit::ProfileConfigurationSummary>& summary,
                                      const std::map<std::string, kit::ProxySelectionState>& selections) {
  DiagnosticRunNode out;
  if (!summary || summary->proxyGroups.empty()) return out;
  const auto& groups = summary->proxyGroups;
  auto group = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return is_select_type(g.type); });
  // The list is known not to be empty here, so the first group can be used.
  if (group == groups.end()) group = groups.begin();
  if (auto it = selections.find(group->name); it != selections.end()) out.name = it->second.selected;
  // Without a selected name there is nothing to look up, so the protocol stays empty too.
  if (!out.name) return out;
  for (const auto& proxy : summary->proxies) {
    if (proxy.name == *out.name) {
      out.protocol = proxy.type;
      break;
    }
  }
  return out;
}

bool diagnostics_expect_fake_ip(kit::NetworkEngineMode engine, const kit::DNSRuntimePolicy& policy,
                                const std::optional<kit::ProfileConfigurationSummary>& summary) {
  using Mode = kit::DNSRuntimeResolutionMode;
  // An override decides alone, in both directions: set to normal it gives false even when the
  // profile uses fake IPs. With another engine it is passed over and the profile decides.
  if (engine == kit::NetworkEngineMode::tun && policy.resolutionMode != Mode::followProfile)
    return policy.resolutionMode == Mode::fakeIP;
  return summary && summary->dns.isEnabled && summary->dns.resolutionMode == kit::DNSResolutionMode::fakeIP;
}

DiagnosticsController::DiagnosticsController(TunnelManager& tunnel, EngineFactory makeEngine,
                                             SaveChooser chooseDestination, QObject* parent)
    : QObject(parent),
      tunnel_(tunnel),
      makeEngine_(std::move(makeEngine)),
      chooseDestination_(std::move(chooseDestination)) {
  // The getters use the engine without a null check, so one must exist before the constructor
  // ends.
  adoptEngine();
  // Some values, such as hasNodeInventory, come from the tunnel rather than the engine, so its
  // changes must be passed on as well.
  connect(&tunnel_, &TunnelManager::preferencesChanged, this, &DiagnosticsController::changed);
}

// The flag is set to false, not merely released, because a waiting createReport holds its own
// share of it and reads the value when it resumes.
DiagnosticsController::~DiagnosticsController() { *alive_ = false; }

void DiagnosticsController::adoptEngine() {
  // A detached run can keep the old engine alive and signalling; without this its progress would
  // still notify the page. On the first call there is no old engine.
  if (diagnostics_) disconnect(diagnostics_.get(), nullptr, this, nullptr);
  diagnostics_ = makeEngine_();
  connect(diagnostics_.get(), &ConnectivityDiagnostics::changed, this, &DiagnosticsController::changed);
}

void DiagnosticsController::startAfresh() {
  // Makes a createReport still waiting see a different number when it resumes and drop its result.
  ++showing_;
  adoptEngine();
  // Cleared here because the dropped report will not do it, and so that the new showing can make
  // its own report at once.
  creating_ = false;
  document_.reset();
  statusMessage_.clear();
  statusIsError_ = false;
  emit changed();
}

bool DiagnosticsController::isRunning() const { return diagnostics_->isRunning(); }
int DiagnosticsController::currentStage() const { return diagnostics_->currentStage(); }
bool DiagnosticsController::hasReport() const { return diagnostics_->report().has_value(); }

QVariantList DiagnosticsController::stageRows() const {
  const auto& report = diagnostics_->report();
  const int current = diagnostics_->currentStage();
  QVariantList rows;
  for (int n = 1; n <= 4; ++n) {
    const StageText& text = kStages[n - 1];
    DiagnosticStageStatus status;
    QString detail;
    if (report) {
      // A published report stays until the next run publishes its own, so
      // a re-run shows the previous statuses and details meanwhile.
      const auto& [reported, reportedDetail] =
          n == 1   ? std::pair(report->tunnel.status, report->tunnel.detail)
          : n == 2 ? std::pair(report->dns.status, report->dns.detail)
          : n == 3 ? std::pair(report->domestic.status, report->domestic.detail)
                   : std::pair(report->proxy.status, report->proxy.detail);
      status = reported;
      detail = QString::fromStdString(reportedDetail);
    } else {
      // At stage 2, row 1 is passed, row 2 running, and rows 3 and 4 pending. At stage 0 no row
      // matches or lies before it, so all four are pending.
      status = n == current  ? DiagnosticStageStatus::running
               : n < current ? DiagnosticStageStatus::passed
                             : DiagnosticStageStatus::pending;
      detail = diagnostics_key(n == current ? text.running : "Pending");
    }
    rows.append(QVariantMap{{QStringLiteral("stage"), n},
                            {QStringLiteral("title"), diagnostics_key(text.title)},
                            {QStringLiteral("symbol"), QLatin1String(text.symbol)},
                            {QStringLiteral("status"), QString::fromUtf8(diagnostic_status_text(status).data())},
                            {QStringLiteral("detail"), detail}});
  }
  return rows;
}

QString DiagnosticsController::verdict() const {
  const auto& report = diagnostics_->report();
  return report ? QString::fromUtf8(diagnostic_verdict_name(report->verdict).data()) : QString();
}

QString DiagnosticsController::verdictTitle() const { return diagnostics_->verdictTitle(); }

// Uses the fake-IP expectation recorded in the report, so the text fits the run even if the
// settings have changed since.
QString DiagnosticsController::verdictExplanation() const {
  const auto& report = diagnostics_->report();
  if (!report) return {};
  return AppLanguageController::localized(
      QString::fromUtf8(diagnostic_verdict_explanation(report->verdict, report->dns.fakeIPExpected).data()));
}

QString DiagnosticsController::verdictSymbol() const {
  const auto& report = diagnostics_->report();
  return report ? QString::fromUtf8(diagnostic_verdict_symbol(report->verdict).data()) : QString();
}

QString DiagnosticsController::verdictTint() const {
  const auto& report = diagnostics_->report();
  return report ? QString::fromUtf8(diagnostic_verdict_tint(report->verdict).data()) : QString();
}

QString DiagnosticsController::durationText() const {
  const auto& report = diagnostics_->report();
  return report ? diagnostic_duration_text(report->totalDurationMs) : QString();
}

bool DiagnosticsController::hasNodeInventory() const {
  const auto& summary = tunnel_.activeProfileSummary();
  // One provider is enough, even when the profile's own proxy count is 0.
  return summary && (summary->proxyCount > 0 || summary->proxyProviderCount >= 1);
}

void DiagnosticsController::startDiagnostics() {
  DiagnosticRunInputs inputs;
  // A recovering tunnel counts as neither connected nor connecting.
  const auto kind = tunnel_.state().kind;
  inputs.isConnected = kind == TunnelState::Kind::connected;
  inputs.isConnecting = kind == TunnelState::Kind::connecting;
  inputs.routingMode = tunnel_.routingMode();
  auto node = diagnostic_run_node(tunnel_.activeProfileSummary(), tunnel_.selection().proxySelections());
  inputs.activeNodeName = std::move(node.name);
  inputs.protocolName = std::move(node.protocol);
  // The mode of the running session, when there is one, goes before the configured mode, which may
  // differ from it.
  const auto engine = tunnel_.sessionNetworkEngineMode().value_or(tunnel_.networkEngineMode());
  inputs.fakeIPExpected = diagnostics_expect_fake_ip(engine, tunnel_.dnsRuntimePolicy, tunnel_.activeProfileSummary());
  // The inputs are a snapshot moved into the run; later changes to the tunnel do not alter them.
  run_holding(diagnostics_, std::move(inputs)).detach();
}

void DiagnosticsController::exportDiagnosticReport() { createReport().detach(); }

Task<void> DiagnosticsController::createReport() {
  if (creating_) co_return;
  // Set before the first wait, so that a second call made meanwhile returns at the check above.
  creating_ = true;
  emit changed();
  // A local copy keeps the flag readable after the wait, when the controller may be gone.
  auto alive = alive_;
  const std::uint64_t showing = showing_;
  auto bytes = co_await tunnel_.makeDiagnosticReport();
  // The flag must be tested first, since showing_ is a member and may be read only while the
  // controller lives. A stale report leaves creating_ alone, because by then it may belong to a
  // newer showing's report.
  if (!*alive || showing != showing_) co_return;
  creating_ = false;
  if (!bytes.ok()) {
    // The reason stays out: the report is made of the model's own state,
    // so there is nothing the user could change about it.
    document_.reset();
    statusMessage_ = diagnostics_key("The diagnostic report could not be created.");
    statusIsError_ = true;
    emit changed();
    co_return;
  }
  document_ = std::move(*bytes);
  statusMessage_.clear();
  statusIsError_ = false;
  // Sent while the document is held, so the view can see isExporterPresented as true before the
  // chooser answers.
  emit changed();
  if (!chooseDestination_) {
    finishExport(std::nullopt);
    co_return;
  }
  // The callback may be kept by the dialog beyond the controller's life. It holds the flag weakly
  // and touches this only if the flag still exists and is true.
  std::weak_ptr<bool> weak = alive_;
  chooseDestination_(diagnostic_report_file_name(tunnel_.scheduler().wall_now()) + ".json",
                     [this, weak](std::optional<std::filesystem::path> destination) {
                       if (auto live = weak.lock(); live && *live) finishExport(std::move(destination));
                     });
}

void DiagnosticsController::finishExport(std::optional<std::filesystem::path> destination) {
  // An answer with no report waiting, such as a second one or one after startAfresh dropped it,
  // does nothing.
  if (!document_) return;
  // One report for one save attempt, whatever the answer.
  const kit::Bytes bytes = std::move(*document_);
  // Moving the bytes out leaves the optional engaged, so it must be reset for isExporterPresented
  // to turn false.
  document_.reset();
  // A cancelled dialog skips this and leaves the status as createReport cleared it.
  if (destination) {
    auto saved = save_diagnostic_report(*destination, bytes);
    statusIsError_ = !saved.ok();
    statusMessage_ = saved.ok() ? diagnostics_key("Diagnostic report saved.")
                                : QString::fromStdString(saved.error().description);
  }
  emit changed();
}

}  // namespace app

#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/runtime/task.h"
#include "kit/core/bytes.h"
#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/connection_state.h"
#include "kit/values/dns_runtime_policy.h"
#include "kit/values/proxy_selection.h"

namespace app {

class ConnectivityDiagnostics;
class TunnelManager;
enum class DiagnosticVerdict;

// The node a diagnostics run names: the selection of the profile's first
// "select" group (any letter case), else of its first group; and the
// protocol of the proxy of that name. Missing pieces are no error: the run
// then goes without a node or without a protocol.
struct DiagnosticRunNode {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  bool operator==(const DiagnosticRunNode&) const = default;
};
DiagnosticRunNode diagnostic_run_node(const std::optional<kit::ProfileConfigurationSummary>& summary,
                                      const std::map<std::string, kit::ProxySelectionState>& selections);

// How the page shows a verdict: its symbol and tint ("green", "orange",
// "red", "secondary"), and a run's duration ("1235 ms", the same in every
// language).
std::string_view diagnostic_verdict_symbol(DiagnosticVerdict verdict);
std::string_view diagnostic_verdict_tint(DiagnosticVerdict verdict);
QString diagnostic_duration_text(double milliseconds);

// Whether the connection resolves names with fake IPs: the TUN-mode DNS
// override when the tunnel engine runs and one is set, else the profile's
// DNS section (enabled, in fake-ip mode).
bool diagnostics_expect_fake_ip(kit::NetworkEngineMode engine, const kit::DNSRuntimePolicy& policy,
                                const std::optional<kit::ProfileConfigurationSummary>& summary);

// What the Privacy & Diagnostics page reads and starts: one connectivity
// check over the model's current connection, followed stage by stage, its
// verdict, and the support report saved where the user chooses. The page
// starts afresh each time it is shown (startAfresh): a new engine without
// a report, no status line, no save pending.
class DiagnosticsController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
  Q_PROPERTY(int currentStage READ currentStage NOTIFY changed)
  Q_PROPERTY(bool hasReport READ hasReport NOTIFY changed)
  // The four stage rows: {stage, title, symbol, status, detail}, live while
  // no report exists, the last report's once one does.
  Q_PROPERTY(QVariantList stageRows READ stageRows NOTIFY changed)
  // The last report's verdict (raw name, "" before one), its texts, its
  // symbol and tint ("green", "orange", "red", "secondary") and the run's
  // duration ("1235 ms").
  Q_PROPERTY(QString verdict READ verdict NOTIFY changed)
  Q_PROPERTY(QString verdictTitle READ verdictTitle NOTIFY changed)
  Q_PROPERTY(QString verdictExplanation READ verdictExplanation NOTIFY changed)
  Q_PROPERTY(QString verdictSymbol READ verdictSymbol NOTIFY changed)
  Q_PROPERTY(QString verdictTint READ verdictTint NOTIFY changed)
  Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
  // The active profile has nodes or node providers to list.
  Q_PROPERTY(bool hasNodeInventory READ hasNodeInventory NOTIFY changed)
  Q_PROPERTY(bool isCreatingReport READ isCreatingReport NOTIFY changed)
  Q_PROPERTY(bool isExporterPresented READ isExporterPresented NOTIFY changed)
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)
  Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY changed)

 public:
  // Asks where the report goes, proposing `fileName` (a JSON file); the
  // answer (none: the dialog was cancelled) arrives later, on the main
  // thread.
  using SaveChooser =
      std::function<void(const std::string& fileName, std::function<void(std::optional<std::filesystem::path>)>)>;

  // Makes the engine of one showing of the page.
  using EngineFactory = std::function<std::shared_ptr<ConnectivityDiagnostics>()>;

  DiagnosticsController(TunnelManager& tunnel, EngineFactory makeEngine, SaveChooser chooseDestination,
                        QObject* parent = nullptr);
  ~DiagnosticsController() override;

  bool isRunning() const;
  // 0 before a run, 1 to 4 while the tunnel, DNS, direct and proxied
  // stages run, 5 when done.
  int currentStage() const;
  bool hasReport() const;
  QVariantList stageRows() const;
  QString verdict() const;
  QString verdictTitle() const;
  QString verdictExplanation() const;
  QString verdictSymbol() const;
  QString verdictTint() const;
  QString durationText() const;
  bool hasNodeInventory() const;
  bool isCreatingReport() const { return creating_; }
  bool isExporterPresented() const { return document_.has_value(); }
  QString statusMessage() const { return statusMessage_; }
  bool statusIsError() const { return statusIsError_; }

  // Starts one run with the connection as it is now; a press while one
  // runs reaches the engine, which ignores it.
  Q_INVOKABLE void startDiagnostics();
  // The page is shown (again): a fresh engine, no report, no status, no
  // save pending. A run or report still under way from before finishes
  // unseen.
  Q_INVOKABLE void startAfresh();
  // The engine of this showing of the page.
  const ConnectivityDiagnostics& engine() const { return *diagnostics_; }
  // Makes the report and asks where to save it; a second press while one
  // is being made does nothing.
  Q_INVOKABLE void exportDiagnosticReport();
  Task<void> createReport();
  // The save dialog's answer for the report waiting to be saved.
  void finishExport(std::optional<std::filesystem::path> destination);

 signals:
  void changed();

 private:
  void adoptEngine();

  TunnelManager& tunnel_;
  EngineFactory makeEngine_;
  std::shared_ptr<ConnectivityDiagnostics> diagnostics_;
  SaveChooser chooseDestination_;
  // Counts the showings of the page: a report finished for an earlier one
  // is dropped.
  std::uint64_t showing_ = 0;
  bool creating_ = false;
  std::optional<kit::Bytes> document_;
  QString statusMessage_;
  bool statusIsError_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app

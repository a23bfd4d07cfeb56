#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <filesystem>
#include <memory>

#include "desktop/model/runtime/task.h"

namespace app {

class ConnectivityDiagnostics;
class TunnelManager;

// What the settings' diagnostics section reads and starts: one
// connectivity check over the model's current connection, its stages and
// verdict, and the diagnostic report saved into a chosen directory.
class DiagnosticsController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
  Q_PROPERTY(int currentStage READ currentStage NOTIFY changed)
  Q_PROPERTY(QString verdictTitle READ verdictTitle NOTIFY changed)
  Q_PROPERTY(QString verdictExplanation READ verdictExplanation NOTIFY changed)
  Q_PROPERTY(QVariantList stages READ stages NOTIFY changed)
  Q_PROPERTY(bool isSavingReport READ isSavingReport NOTIFY changed)
  Q_PROPERTY(QString reportMessage READ reportMessage NOTIFY changed)
  Q_PROPERTY(bool reportMessageIsError READ reportMessageIsError NOTIFY changed)

 public:
  DiagnosticsController(TunnelManager& tunnel, ConnectivityDiagnostics& diagnostics,
                        std::filesystem::path reportDirectory, QObject* parent = nullptr);
  ~DiagnosticsController() override;

  bool isRunning() const;
  // 0 before a run, 1 to 4 while the tunnel, DNS, direct and proxied
  // stages run, 5 when done.
  int currentStage() const;
  QString verdictTitle() const;
  QString verdictExplanation() const;
  // The last run's four stages: {name, status, detail}; empty before one.
  QVariantList stages() const;
  bool isSavingReport() const { return saving_; }
  QString reportMessage() const { return reportMessage_; }
  bool reportMessageIsError() const { return reportMessageIsError_; }

  // A second run while one is in progress is ignored.
  Q_INVOKABLE void runDiagnostics();
  Q_INVOKABLE void saveDiagnosticReport();
  Task<void> saveReport();

 signals:
  void changed();

 private:
  TunnelManager& tunnel_;
  ConnectivityDiagnostics& diagnostics_;
  std::filesystem::path reportDirectory_;
  bool saving_ = false;
  QString reportMessage_;
  bool reportMessageIsError_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app

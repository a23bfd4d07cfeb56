#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/policies/uninstall_plan.h"

class QThread;

namespace app {

// The title a failed step is listed under: "Network configurations",
// "Transparent proxy extension" ... (a lookup key of the language tables).
std::string uninstall_step_title(const kit::UninstallStep& step);

// What the uninstall section and its sheet read and start: the sheet
// opens fresh (the user data option on), a run goes through every step of
// the plan, and its report says whether Corvane can be closed for good
// (Done: `finished`, the application quits) or was kept because a network
// component stayed (Close: the sheet closes, a new one may try again).
class UninstallController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isConfirming READ isConfirming NOTIFY changed)
  Q_PROPERTY(bool deletesUserData READ deletesUserData NOTIFY changed)
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
  Q_PROPERTY(bool hasReport READ hasReport NOTIFY changed)
  Q_PROPERTY(bool networkRemovalFailed READ networkRemovalFailed NOTIFY changed)
  Q_PROPERTY(bool needsRestart READ needsRestart NOTIFY changed)
  // The success sentence(s), empty before a report or when a network
  // component stayed.
  Q_PROPERTY(QString summaryText READ summaryText NOTIFY changed)
  // One row per failed step: "• <title>: <reason>".
  Q_PROPERTY(QStringList failureRows READ failureRows NOTIFY changed)
  Q_PROPERTY(QString finishTitle READ finishTitle NOTIFY changed)
  // A quit came while the run goes on: the application ends once it has.
  Q_PROPERTY(bool quitsWhenFinished READ quitsWhenFinished NOTIFY changed)

 public:
  UninstallController(kit::UninstallStepPerforming& performer, std::vector<std::string> extensionIdentifiers,
                      QObject* parent = nullptr);
  // Waits for a run's worker; the application holds its exit through
  // whenIdle(), so all that is left to wait for is the worker's return.
  ~UninstallController() override;

  bool isConfirming() const { return confirming_; }
  bool deletesUserData() const { return deletesUserData_; }
  bool isRunning() const { return running_; }
  bool hasReport() const { return report_.has_value(); }
  bool networkRemovalFailed() const { return report_ && report_->networkRemovalFailed; }
  bool needsRestart() const { return report_ && report_->needsRestart; }
  QString summaryText() const;
  QStringList failureRows() const;
  QString finishTitle() const;

  // Opens a fresh sheet.
  Q_INVOKABLE void requestUninstall();
  // Closes the sheet before a run (not during one, nor once it ended).
  Q_INVOKABLE void cancelUninstall();
  Q_INVOKABLE void setDeletesUserData(bool deletes);
  // Runs the plan on a thread of its own (a step may wait for the
  // keyring, the file system or a provider), so the sheet keeps drawing;
  // only with the sheet open and no report yet. The report comes back on
  // this object's thread.
  Q_INVOKABLE void startUninstall();
  // Done or Close.
  Q_INVOKABLE void finishUninstall();
  // Whether a run ended with Corvane removed (Done), and whether it took
  // the user's data with it.
  bool hasUninstalled() const { return report_ && !report_->networkRemovalFailed; }
  bool deletedUserData() const { return hasUninstalled() && deletesUserData_; }
  bool quitsWhenFinished() const { return !pendingQuits_.empty(); }

  // Calls `proceed` at once when no run goes on, else once the run's
  // worker has ended: a step is never cut short, and the run finishes
  // (its report kept for the exit's sweep). What the steps use (the
  // tunnel, the key stores, this object) therefore outlives them however
  // the application is asked to quit.
  void whenIdle(std::function<void()> proceed);

 signals:
  void changed();
  void finished();

 private:
  void finishRun(kit::UninstallReport report);

  kit::UninstallStepPerforming& performer_;
  std::vector<std::string> extensionIdentifiers_;
  bool confirming_ = false;
  bool deletesUserData_ = true;
  bool running_ = false;
  std::optional<kit::UninstallReport> report_;
  QThread* worker_ = nullptr;
  std::vector<std::function<void()>> pendingQuits_;
};

}  // namespace app

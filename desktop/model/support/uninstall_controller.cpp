/*
 * Drives the uninstall sheet as a small state machine kept in confirming_, running_ and report_.
 * requestUninstall opens it, startUninstall runs the plan on a worker thread, and the worker posts
 * its report back to finishRun, which stores it and releases any quit held by whenIdle.
 * finishUninstall then either emits finished or clears the state for another attempt.
 */
#include "desktop/model/support/uninstall_controller.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

#include "desktop/model/language/app_language_controller.h"

namespace app {
namespace {

QString uninstall_text(const char* key) { return AppLanguageController::localized(QString::fromUtf8(key)); }

}  // namespace

std::string uninstall_step_title(const kit::UninstallStep& step) {
  using K = kit::UninstallStep::Kind;
  switch (step.kind) {
    case K::disconnect: return "Disconnect";
    case K::networkConfigurations: return "Network configurations";
    case K::loginItem: return "Login item";
    case K::userData: return "Profiles and settings";
    case K::moveToTrash: return "Move to Trash";
    case K::deactivation:
      return step.extensionIdentifier.ends_with(".transparent-proxy") ? "Transparent proxy extension" : "TUN extension";
  }
  return "Disconnect";
}

UninstallController::UninstallController(kit::UninstallStepPerforming& performer,
                                         std::vector<std::string> extensionIdentifiers, QObject* parent)
    : QObject(parent), performer_(performer), extensionIdentifiers_(std::move(extensionIdentifiers)) {}

// worker_ is set only between startUninstall and finishRun. If the object goes in that window, Qt
// drops the queued finishRun with it, so the thread is joined and freed here and the held quits
// are not called.
UninstallController::~UninstallController() {
  if (!worker_) return;
  worker_->wait();
  delete worker_;
}

QString UninstallController::summaryText() const {
  if (!report_ || report_->networkRemovalFailed) return {};
  QString text = uninstall_text("Corvane has been uninstalled. Click Done to close and remove the app.");
  if (report_->needsRestart)
    text += QLatin1Char(' ') + uninstall_text("Restart your Mac to finish removing its network extensions.");
  return text;
}

QStringList UninstallController::failureRows() const {
  QStringList rows;
  if (!report_) return rows;
  for (const auto& failure : report_->failures) {
    rows.append(QStringLiteral("• ") +
                AppLanguageController::localized(QString::fromStdString(uninstall_step_title(failure.step))) +
                QStringLiteral(": ") + QString::fromStdString(failure.reason));
  }
  return rows;
}

QString UninstallController::finishTitle() const {
  return uninstall_text(networkRemovalFailed() ? "Close" : "Done");
}

void UninstallController::requestUninstall() {
  if (running_ || confirming_) return;
  confirming_ = true;
  deletesUserData_ = true;
  report_.reset();
  emit changed();
}

void UninstallController::cancelUninstall() {
  if (!confirming_ || running_ || report_) return;
  confirming_ = false;
  emit changed();
}

void UninstallController::setDeletesUserData(bool deletes) {
  // Frozen once a run starts, because deletedUserData() reads this flag afterwards and has to
  // match the plan that ran.
  if (running_ || report_ || deletesUserData_ == deletes) return;
  deletesUserData_ = deletes;
  emit changed();
}

void UninstallController::startUninstall() {
  if (!confirming_ || running_ || report_) return;
  // Set before the signal, so a slot that calls back into startUninstall or cancelUninstall is
  // turned away.
  running_ = true;
  emit changed();
  const auto steps = kit::AppUninstaller::plan(deletesUserData_, extensionIdentifiers_);
  // The worker may refer to this object and the performer: neither goes
  // before the worker has returned (finishRun and the destructor wait).
  worker_ = QThread::create([this, steps] {
    auto report = kit::AppUninstaller::run(steps, performer_);
    // Queued, so that finishRun runs on this object's thread; called directly, the worker would be
    // waiting for itself.
    QMetaObject::invokeMethod(
        this, [this, report = std::move(report)]() mutable { finishRun(std::move(report)); }, Qt::QueuedConnection);
  });
  worker_->start();
}

void UninstallController::finishRun(kit::UninstallReport report) {
  // Only the worker's return is left.
  worker_->wait();
  delete worker_;
  worker_ = nullptr;
  report_ = std::move(report);
  running_ = false;
  emit changed();
  // The report is stored and running_ is cleared by now, so a callback sees the final state, and
  // one that calls whenIdle again runs at once instead of growing the list being walked.
  auto quits = std::exchange(pendingQuits_, {});
  for (auto& proceed : quits) proceed();
}

void UninstallController::whenIdle(std::function<void()> proceed) {
  if (!running_) return proceed();
  // Only the first held quit changes quitsWhenFinished; a second one is queued without a signal.
  const bool first = pendingQuits_.empty();
  pendingQuits_.push_back(std::move(proceed));
  if (first) emit changed();
}

void UninstallController::finishUninstall() {
  if (!report_) return;
  // The report stays after a success, so hasUninstalled() and deletedUserData() still answer while
  // the application exits.
  if (!report_->networkRemovalFailed) {
    emit finished();
    return;
  }
  // The application stays; the section's button opens a fresh sheet.
  confirming_ = false;
  report_.reset();
  emit changed();
}

}  // namespace app

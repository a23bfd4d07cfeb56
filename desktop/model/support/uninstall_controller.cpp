#include "desktop/model/support/uninstall_controller.h"

#include "desktop/model/language/app_language_controller.h"

namespace app {

UninstallController::UninstallController(kit::UninstallStepPerforming& performer,
                                         std::vector<std::string> extensionIdentifiers,
                                         std::function<std::string(const kit::UninstallStep&)> describe,
                                         QObject* parent)
    : QObject(parent),
      performer_(performer),
      extensionIdentifiers_(std::move(extensionIdentifiers)),
      describe_(std::move(describe)) {}

void UninstallController::requestUninstall() {
  if (uninstalling_ || confirming_) return;
  confirming_ = true;
  resultMessage_.clear();
  failures_.clear();
  emit changed();
}

void UninstallController::cancelUninstall() {
  if (!confirming_) return;
  confirming_ = false;
  emit changed();
}

void UninstallController::setDeletesUserData(bool deletes) {
  if (deletesUserData_ == deletes) return;
  deletesUserData_ = deletes;
  emit changed();
}

void UninstallController::confirmUninstall() {
  if (!confirming_ || uninstalling_) return;
  confirming_ = false;
  uninstalling_ = true;
  emit changed();
  const auto steps = kit::AppUninstaller::plan(deletesUserData_, extensionIdentifiers_);
  const auto report = kit::AppUninstaller::run(steps, performer_);
  uninstalling_ = false;
  failures_.clear();
  for (const auto& failure : report.failures) {
    const std::string step = describe_ ? describe_(failure.step) : std::string();
    failures_.append(QString::fromStdString(step.empty() ? failure.reason : step + ": " + failure.reason));
  }
  resultMessage_ = AppLanguageController::localized(
      report.failures.empty()
          ? QStringLiteral("Corvane was removed. Remove the package with your package manager to finish.")
          : QStringLiteral("Some parts of Corvane could not be removed."));
  emit changed();
  if (report.failures.empty()) emit finished();
}

}  // namespace app

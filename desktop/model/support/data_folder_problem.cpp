/*
 * Turns a refused data folder into the text and choices of a window, then carries out the choice.
 * The constructor looks at the folder once; after that, only a failed choice changes what the
 * title's companion message says and whether use is offered. A caller therefore reads both again
 * after each failed attempt.
 */
#include "desktop/model/support/data_folder_problem.h"

#include "desktop/model/language/app_language_controller.h"

namespace app {

// The folder is checked through path_, not the parameter, which has been moved from by then; path_
// must stay declared before canUse_.
DataFolderProblem::DataFolderProblem(std::filesystem::path path, kit::Error error)
    : path_(std::move(path)), error_(std::move(error)), canUse_(kit::AppGroupRoot::holds_unmarked_files(path_)) {}

QString DataFolderProblem::title() const {
  return AppLanguageController::localized(QStringLiteral("Corvane cannot use its data folder"));
}

QString DataFolderProblem::message() const {
  const QString folder = QString::fromStdString(path_.string());
  QString text =
      canUse_ ? AppLanguageController::localizedFormat(
                    QStringLiteral("%@ holds files Corvane did not create. Move the folder aside to start with an "
                                   "empty one (nothing is deleted), or use it if it holds Corvane's data."),
                    folder)
              : AppLanguageController::localizedFormat(
                    QStringLiteral("%@ Move the folder aside to start with an empty one (nothing is deleted)."),
                    QString::fromStdString(error_.description));
  if (choiceFailure_) {
    text += QStringLiteral("\n\n") +
            AppLanguageController::localizedFormat(QStringLiteral("That did not work: %@"),
                                                   QString::fromStdString(choiceFailure_->description));
  }
  return text;
}

QString DataFolderProblem::moveAsideTitle() { return AppLanguageController::localized(QStringLiteral("Move Aside")); }
QString DataFolderProblem::useTitle() { return AppLanguageController::localized(QStringLiteral("Use This Folder")); }
QString DataFolderProblem::quitTitle() { return AppLanguageController::localized(QStringLiteral("Quit")); }

kit::Result<kit::AppGroupRoot> DataFolderProblem::resolve(Choice choice) {
  // A return inside the lambda ends only the lambda, so the outcome of either choice still reaches
  // the bookkeeping below.
  kit::Result<kit::AppGroupRoot> opened = [&]() -> kit::Result<kit::AppGroupRoot> {
    if (choice == Choice::useIt) {
      if (!canUse_) return kit::make_error("guardRefused", error_.description);
      return kit::AppGroupRoot::adopt(path_);
    }
    // Moving comes first because opening the path while the refused folder is still there would
    // meet the same refusal.
    KIT_TRY(auto aside, kit::AppGroupRoot::move_aside(path_));
    (void)aside;
    return kit::AppGroupRoot::open(path_);
  }();
  if (opened.ok()) {
    choiceFailure_.reset();
  } else {
    choiceFailure_ = opened.error();
    // The attempt may have changed the disk, so the offer is worked out again and the message
    // picks its wording to match.
    canUse_ = kit::AppGroupRoot::holds_unmarked_files(path_);
  }
  return opened;
}

}  // namespace app

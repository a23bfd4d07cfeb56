#pragma once

#include <QString>

#include <filesystem>

#include "kit/core/app_group.h"
#include "kit/core/error.h"

namespace app {

// The application's data folder could not be opened at start: what the
// window in its place says (in the user's language) and what its choices
// do. Started from the desktop's menu the user sees no log, so the start
// never ends on this silently.
class DataFolderProblem {
 public:
  enum class Choice { moveAside, useIt };

  DataFolderProblem(std::filesystem::path path, kit::Error error);

  const std::filesystem::path& path() const { return path_; }
  QString title() const;
  // What is wrong and what the choices do; after a choice failed, why.
  QString message() const;
  // "Use This Folder" is offered only for a folder of this user that holds
  // files and no marker; moving aside is offered for every refusal.
  bool canUse() const { return canUse_; }
  static QString moveAsideTitle();
  static QString useTitle();
  static QString quitTitle();

  // Carries out a choice: the opened folder, or the failure, which the
  // problem then shows with its message.
  kit::Result<kit::AppGroupRoot> resolve(Choice choice);

 private:
  std::filesystem::path path_;
  kit::Error error_;
  bool canUse_ = false;
  std::optional<kit::Error> choiceFailure_;
};

}  // namespace app

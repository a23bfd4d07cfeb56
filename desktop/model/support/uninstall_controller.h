#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "kit/policies/uninstall_plan.h"

namespace app {

// What the settings' uninstall section reads and starts: a request that
// asks for confirmation first, whether the user data goes too, and the
// run of every step with what failed. A run without failures ends with
// `finished` (the application quits then).
class UninstallController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isConfirming READ isConfirming NOTIFY changed)
  Q_PROPERTY(bool deletesUserData READ deletesUserData NOTIFY changed)
  Q_PROPERTY(bool isUninstalling READ isUninstalling NOTIFY changed)
  Q_PROPERTY(QString resultMessage READ resultMessage NOTIFY changed)
  Q_PROPERTY(QStringList failures READ failures NOTIFY changed)

 public:
  UninstallController(kit::UninstallStepPerforming& performer, std::vector<std::string> extensionIdentifiers,
                      std::function<std::string(const kit::UninstallStep&)> describe = {}, QObject* parent = nullptr);

  bool isConfirming() const { return confirming_; }
  bool deletesUserData() const { return deletesUserData_; }
  bool isUninstalling() const { return uninstalling_; }
  QString resultMessage() const { return resultMessage_; }
  // One line per failed step: its description and the reason.
  QStringList failures() const { return failures_; }

  Q_INVOKABLE void requestUninstall();
  Q_INVOKABLE void cancelUninstall();
  Q_INVOKABLE void setDeletesUserData(bool deletes);
  // Runs the plan; only after a request.
  Q_INVOKABLE void confirmUninstall();

 signals:
  void changed();
  void finished();

 private:
  kit::UninstallStepPerforming& performer_;
  std::vector<std::string> extensionIdentifiers_;
  std::function<std::string(const kit::UninstallStep&)> describe_;
  bool confirming_ = false;
  bool deletesUserData_ = false;
  bool uninstalling_ = false;
  QString resultMessage_;
  QStringList failures_;
};

}  // namespace app

#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/platform/platform_services.h"
#include "desktop/model/support/package_tool.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"
#include "desktop/model/support/update_feed.h"
#include "kit/core/defaults.h"
#include "kit/net/https_client.h"
#include "kit/policies/subscription_usage_alert.h"
#include "kit/values/date.h"

namespace app {

// The cause, in the user's words (a lookup key), of pkexec's refusal to act
// as administrator (its exit status 127), read from pkexec's own line.
std::string_view pkexec_refusal_text(std::string_view reason);

// Software updates: checks an HTTPS feed of signed entries, publishes what
// it found, posts one notification per newly found version, and on the
// user's request downloads the package, checks its digest against the
// signed entry and hands it to the system's package tool. One silent check
// runs shortly after launch; turning automatic checks on runs one
// debounced check, at most one a minute.
class SoftwareUpdater final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY changed)
  Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                 setAutomaticallyChecksForUpdates NOTIFY changed)
  Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY changed)
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY changed)
  // When the last check ended (Unix milliseconds; 0 before the first).
  Q_PROPERTY(double lastUpdateCheckDateMs READ lastUpdateCheckDateMs NOTIFY changed)
  // The settings section's line: when the last check was, else whether
  // automatic checks are on; the signing always named. It follows the
  // clock ("Last checked 2 minutes ago" moves on by itself).
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  // The install the user asked for: "" before one, then "downloading",
  // "verifying", "authenticating" (the package tool asks for an
  // administrator's password, then installs), and "installed" or "failed".
  Q_PROPERTY(QString installPhase READ installPhase NOTIFY changed)
  Q_PROPERTY(bool isInstalling READ isInstalling NOTIFY changed)
  // What the phase means for the user; a failure with its reason and what
  // to do next.
  Q_PROPERTY(QString installStatusText READ installStatusText NOTIFY changed)
  // A failed install's raw words of the tool (pkexec's or apt's own line,
  // in whatever language it wrote), shown under Details; empty otherwise.
  Q_PROPERTY(QString installFailureDetails READ installFailureDetails NOTIFY changed)

 public:
  static constexpr std::string_view kAutomaticKey = "Corvane.AutomaticallyChecksForUpdates";
  static constexpr std::string_view kLastNotifiedKey = "Corvane.LastNotifiedUpdateVersion";
  static constexpr std::string_view kNotificationPrefix = "com.corvane.update.";
  static constexpr Duration kDebounce = std::chrono::milliseconds(800);
  static constexpr Duration kStartupDelay = std::chrono::seconds(3);
  static constexpr Duration kCooldown = std::chrono::seconds(60);

  struct Inputs {
    Scheduler& scheduler;
    kit::Defaults& defaults;
    UserNotifier& notifier;
    std::shared_ptr<kit::HttpsGetter> getter;
    std::string feedURL;
    UpdatePublicKey publicKey{};
    std::string currentVersion;
    // Where a downloaded package is kept before it is handed over.
    std::filesystem::path downloadDirectory;
    // Runs the package tool's command and says how it ended; none runs
    // the real one (run_package_tool).
    PackageToolRunner runPackageTool;
    // Whether a UI review run asked for no checks and no notifications.
    std::function<bool()> isReviewRun;
    // The command that installs a downloaded package; none is the
    // system's (package_install_command).
    std::function<std::vector<std::string>(const std::string& packagePath)> installCommand;
  };

  enum class InstallPhase { none, downloading, verifying, authenticating, installed, failed };

  explicit SoftwareUpdater(Inputs inputs, QObject* parent = nullptr);
  ~SoftwareUpdater() override;

  // The user's check (also from a notification click).
  Q_INVOKABLE void checkForUpdates();
  Task<void> check();
  // Downloads the available package, verifies it and has the package tool
  // install it; false when there is none, or it does not match its signed
  // entry, or the tool could not start or failed (the install phase and
  // its text say why).
  Task<bool> installUpdate();
  // The settings' button: installUpdate, unawaited.
  Q_INVOKABLE void installAvailableUpdate() { installUpdate().detach(); }
  void setAutomaticallyChecksForUpdates(bool enabled);

  bool canCheckForUpdates() const { return !checking_; }
  bool automaticallyChecksForUpdates() const { return automatic_; }
  bool isChecking() const { return checking_; }
  const kit::UpdateAvailability& availability() const { return availability_; }
  QString availableVersion() const { return QString::fromStdString(availability_.version); }
  const std::optional<kit::Date>& lastUpdateCheckDate() const { return lastCheck_; }
  QString statusText() const;
  InstallPhase installPhaseValue() const { return installPhase_; }
  QString installPhase() const;
  bool isInstalling() const {
    return installPhase_ == InstallPhase::downloading || installPhase_ == InstallPhase::verifying ||
           installPhase_ == InstallPhase::authenticating;
  }
  QString installStatusText() const;
  QString installFailureDetails() const { return QString::fromStdString(installFailureDetails_); }
  double lastUpdateCheckDateMs() const { return lastCheck_ ? static_cast<double>(kit::unix_ms(*lastCheck_)) : 0.0; }
  // Versions of the last check whose signature did not verify.
  const std::vector<std::string>& refusedVersions() const { return refused_; }

 signals:
  void changed();
  void statusTextChanged();

 private:
  void setInstallPhase(InstallPhase phase, std::string failureKey = {}, std::vector<std::string> failureArguments = {},
                       std::string failureDetails = {});
  // Redraws the status line when its relative time next reads otherwise.
  void scheduleStatusTick();
  void apply(kit::UpdateAvailability::Event event, std::string version = {});
  void notifyUpdate(const std::string& version);
  void debouncedCheck();

  Inputs in_;
  bool automatic_ = true;
  bool checking_ = false;
  kit::UpdateAvailability availability_;
  std::optional<UpdateEntry> available_;
  std::vector<std::string> refused_;
  std::optional<kit::Date> lastCheck_;
  std::optional<Duration> lastTriggered_;
  std::optional<Scheduler::TimerId> startupTimer_;
  std::optional<Scheduler::TimerId> debounceTimer_;
  std::optional<Scheduler::TimerId> statusTimer_;
  InstallPhase installPhase_ = InstallPhase::none;
  std::string installVersion_;
  // A failure's text (a lookup key, a format when it has arguments).
  std::string installFailureKey_;
  std::vector<std::string> installFailureArguments_;
  std::string installFailureDetails_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app

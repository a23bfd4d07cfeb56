/*
 * Takes an update from feed check to installed package in two coroutines, check() and
 * installUpdate(), which wait for the network and the package tool without blocking their caller.
 * A check starts from the startup timer, from the debounced setting or from the user, and
 * checking_ keeps a second one from overlapping it. Its result goes into available_, which
 * installUpdate() needs and copies before downloading. Both coroutines hold a copy of alive_ and
 * test it after each wait, because the updater may have been destroyed meanwhile. State is stored
 * before the signals go out, so a slot that reads it back sees the new values.
 */
#include "desktop/model/support/software_updater.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/runtime/run_detached.h"
#include "kit/core/app_log.h"

namespace app {
namespace {

// Built on first use and kept until the program ends, so callbacks that outlive an updater can
// still log through it.
const kit::Logger& updater_log() {
  static const kit::Logger logger(kit::LogCategory::appLifecycle);
  return logger;
}

// The switch has no default, so a compiler can warn when an event is added without a name; the
// last return covers a value outside the enum.
const char* updater_event_name(kit::UpdateAvailability::Event event) {
  using E = kit::UpdateAvailability::Event;
  switch (event) {
    case E::checkStarted: return "checkStarted";
    case E::foundUpdate: return "foundUpdate";
    case E::noUpdate: return "noUpdate";
    case E::checkFailed: return "checkFailed";
    case E::dismissed: return "dismissed";
  }
  return "unknown";
}

}  // namespace

SoftwareUpdater::SoftwareUpdater(Inputs inputs, QObject* parent) : QObject(parent), in_(std::move(inputs)) {
  // A missing value, or one that is not a bool, leaves automatic_ at its default of true.
  if (const auto stored = in_.defaults.object(kAutomaticKey); stored && std::holds_alternative<bool>(*stored))
    automatic_ = std::get<bool>(*stored);
  // The silent check a little after launch; a review run makes none.
  if (!(in_.isReviewRun && in_.isReviewRun()) && automatic_) {
    // Three seconds pass before this runs, so the setting and a check already under way are tested
    // again. The id is cleared first because a timer that has fired must not be cancelled later.
    startupTimer_ = in_.scheduler.schedule(kStartupDelay, [this] {
      startupTimer_.reset();
      if (!automatic_ || checking_) return;
      updater_log().info("stage=updateCheck executing startup silent background check");
      check().detach();
    });
  }
}

// The timers capture this and must be cancelled. Suspended coroutines cannot be, so they learn
// through the shared flag that they may not touch the updater again.
SoftwareUpdater::~SoftwareUpdater() {
  *alive_ = false;
  if (startupTimer_) in_.scheduler.cancel(*startupTimer_);
  if (debounceTimer_) in_.scheduler.cancel(*debounceTimer_);
  if (statusTimer_) in_.scheduler.cancel(*statusTimer_);
}

// Each tick arms the next one. Cancelling first keeps a single chain when a new check restarts it
// while an older tick is still pending.
void SoftwareUpdater::scheduleStatusTick() {
  if (statusTimer_) in_.scheduler.cancel(*statusTimer_);
  statusTimer_.reset();
  if (!lastCheck_) return;
  // Seconds are shown in the first minute (redrawn every ten), whole
  // minutes after it (redrawn as each one begins).
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(in_.scheduler.wall_now() - *lastCheck_);
  // At 20 s the next tick comes 10 s later; at 125 s it comes after 60 - 5 = 55 s, when the third
  // minute is full. Elapsed time is cut to whole seconds, so a tick lands on the minute or just
  // after it, not before. A clock set back gives a negative value and takes the ten-second step.
  const auto step = elapsed < std::chrono::seconds(60)
                        ? std::chrono::seconds(10)
                        : std::chrono::seconds(60) - std::chrono::seconds(elapsed.count() % 60);
  statusTimer_ = in_.scheduler.schedule(step, [this] {
    statusTimer_.reset();
    emit statusTextChanged();
    scheduleStatusTick();
  });
}

// An event that leaves the availability as it was is neither logged nor signalled. Callers that
// changed other state, such as checking_, therefore emit changed() themselves.
void SoftwareUpdater::apply(kit::UpdateAvailability::Event event, std::string version) {
  auto next = availability_.applying(event, std::move(version));
  if (next == availability_) return;
  updater_log().info(std::string("stage=updateAvailability event=") + updater_event_name(event));
  availability_ = std::move(next);
  emit changed();
}

QString SoftwareUpdater::statusText() const {
  if (lastCheck_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(in_.scheduler.wall_now() - *lastCheck_);
    // A wall clock set back would give a negative age, which is shown as zero. Otherwise 125 s
    // becomes floor(125 / 60) * 60 = 120 s and reads as two minutes.
    const double seconds = std::max<double>(0, static_cast<double>(elapsed.count()));
    // Whole minutes once a minute has passed, seconds before.
    const QString relative = AppLanguageController::localizedFormat(
        QStringLiteral("%@ ago"), AppLanguageController::formattedDuration(
                                      seconds < 60 ? seconds : std::floor(seconds / 60) * 60, seconds < 60));
    return AppLanguageController::localizedFormat(QStringLiteral("Last checked %@. Updates are signed with Ed25519."),
                                                  relative);
  }
  return AppLanguageController::localized(
      automatic_ ? QStringLiteral("Automatic checks enabled. Updates are cryptographically signed with Ed25519.")
                 : QStringLiteral("Automatic checks are off. Updates are cryptographically signed with Ed25519."));
}

void SoftwareUpdater::checkForUpdates() {
  if (checking_) return;
  check().detach();
}

Task<void> SoftwareUpdater::check() {
  if (checking_) co_return;
  // Set before the first wait, so a call that arrives during the download returns at once.
  checking_ = true;
  // The copy lives in the coroutine's frame. After a wait the member itself may be gone, so only
  // this local may be read.
  auto alive = alive_;
  apply(kit::UpdateAvailability::Event::checkStarted);
  emit changed();
  // The download gets its own copies of the getter and the request and does not use this, so it
  // can finish after the updater is destroyed.
  auto getter = in_.getter;
  kit::HttpsRequest request{in_.feedURL, {}, 1u << 20, std::chrono::seconds(30)};
  auto fetch = [getter, request] { return getter->get(request); };
  auto response = co_await runDetached(in_.scheduler, fetch);
  if (!*alive) co_return;
  // Cleared before the response is judged, so a failed check also lets the next one start. The
  // time is stored for failures too, and debouncedCheck() counts it towards the cooldown.
  checking_ = false;
  lastCheck_ = in_.scheduler.wall_now();
  emit statusTextChanged();
  scheduleStatusTick();
  // Holds an error only until one of the three branches below replaces it.
  kit::Result<std::vector<UpdateEntry>> entries = kit::make_error("downloadFailed", "");
  if (!response.ok()) {
    entries = response.error();
  } else if (response->status < 200 || response->status > 299) {
    entries = kit::make_error("downloadFailed", "HTTP " + std::to_string(response->status));
  } else {
    entries = parse_update_feed(response->body);
  }
  // A failed check leaves available_ and refused_ from the last good one, so an update found
  // earlier can still be installed.
  if (!entries.ok()) {
    updater_log().warning("stage=updateCheck failed error=" + entries.error().description);
    apply(kit::UpdateAvailability::Event::checkFailed);
    emit changed();
    co_return;
  }
  auto selection = select_update(*entries, in_.currentVersion, in_.publicKey);
  refused_ = std::move(selection.refused);
  for (const auto& version : refused_) updater_log().warning("stage=updateCheck refused version=" + version + " signature invalid");
  // Empty when the feed offers nothing acceptable, which also withdraws an update found by an
  // earlier check.
  available_ = selection.newest;
  if (available_) {
    apply(kit::UpdateAvailability::Event::foundUpdate, available_->version);
    notifyUpdate(available_->version);
  } else {
    apply(kit::UpdateAvailability::Event::noUpdate);
  }
  // Needed even after apply(), which stays silent when the availability is the same, while
  // isChecking and the check date have changed.
  emit changed();
}

// Only the last notified version is remembered. After 1.5.0 and then 1.6.0, a feed that went back
// to 1.5.0 would notify again.
void SoftwareUpdater::notifyUpdate(const std::string& version) {
  if (in_.isReviewRun && in_.isReviewRun()) return;
  const auto stored = in_.defaults.object(kLastNotifiedKey);
  if (stored && std::holds_alternative<std::string>(*stored) && std::get<std::string>(*stored) == version) {
    updater_log().info("stage=updateNotify version " + version + " already notified, skipping");
    return;
  }
  (void)in_.defaults.set(kLastNotifiedKey, version);
  // The version was stored before posting, so a notification the desktop refuses is logged and not
  // tried again at the next check.
  updater_log().info("stage=updateNotify posting local notification for version " + version);
  in_.notifier.post(UserNotification{
      std::string(kNotificationPrefix) + version, AppLanguageController::localized(std::string_view("Corvane Update Available")),
      AppLanguageController::localizedFormat(
          QStringLiteral("Version %@ is ready to install. Click to view release notes and update."),
          QString::fromStdString(version))
          .toStdString(),
      [](const std::string& reason) { updater_log().error("stage=updateNotify error scheduling notification: " + reason); }});
}

// These words are fixed identifiers and are not translated; installStatusText() gives the text for
// the user.
QString SoftwareUpdater::installPhase() const {
  switch (installPhase_) {
    case InstallPhase::none: return {};
    case InstallPhase::downloading: return QStringLiteral("downloading");
    case InstallPhase::verifying: return QStringLiteral("verifying");
    case InstallPhase::authenticating: return QStringLiteral("authenticating");
    case InstallPhase::installed: return QStringLiteral("installed");
    case InstallPhase::failed: return QStringLiteral("failed");
  }
  return {};
}

QString SoftwareUpdater::installStatusText() const {
  // Taken from the install and not from available_, which a check may replace while the package is
  // still downloading.
  const QString version = QString::fromStdString(installVersion_);
  switch (installPhase_) {
    case InstallPhase::none: return {};
    case InstallPhase::downloading:
      return AppLanguageController::localizedFormat(QStringLiteral("Downloading Corvane %@…"), version);
    case InstallPhase::verifying:
      return AppLanguageController::localized(QStringLiteral("Checking the download against its signed entry…"));
    case InstallPhase::authenticating:
      return AppLanguageController::localizedFormat(
          QStringLiteral("Enter an administrator's password in the window your desktop shows to install Corvane %@."),
          version);
    case InstallPhase::installed:
      return AppLanguageController::localizedFormat(
          QStringLiteral("Corvane %@ is installed. Quit and reopen Corvane to use it."), version);
    case InstallPhase::failed: {
      QVariantList arguments;
      // The arguments fill the %@ places of the text in order. Without arguments the key is only
      // looked up, not formatted.
      for (const auto& argument : installFailureArguments_) arguments << QString::fromStdString(argument);
      const QString key = QString::fromStdString(installFailureKey_);
      return arguments.isEmpty() ? AppLanguageController::localized(key)
                                 : AppLanguageController::localizedFormat(key, std::as_const(arguments));
    }
  }
  return {};
}

// Replaces all the failure fields along with the phase. Callers that pass only a phase thereby
// clear the previous failure, and the one signal comes when the fields agree.
void SoftwareUpdater::setInstallPhase(InstallPhase phase, std::string failureKey,
                                      std::vector<std::string> failureArguments, std::string failureDetails) {
  installPhase_ = phase;
  installFailureKey_ = std::move(failureKey);
  installFailureArguments_ = std::move(failureArguments);
  installFailureDetails_ = std::move(failureDetails);
  emit changed();
}

// Looks for a known phrase anywhere in the line, and the first match decides. A line such as
// "Request dismissed" matches neither phrase and gets the general text. The results are literals,
// so they stay valid after reason is gone.
std::string_view pkexec_refusal_text(std::string_view reason) {
  // pkexec writes these in English whatever the desktop's language.
  if (reason.find("No authentication agent") != std::string_view::npos)
    return "No authentication agent is running, so nobody could be asked for an administrator's password. Sign in "
           "to a desktop session that has one, or ask an administrator to install the update.";
  if (reason.find("Not authorized") != std::string_view::npos)
    return "This user may not install software, so the update was not installed. Ask an administrator to install "
           "it.";
  return "The administrator's permission was not given, so the update was not installed. Ask an administrator to "
         "install it, or try again.";
}

Task<bool> SoftwareUpdater::installUpdate() {
  // A failed or finished install does not block another one; only the three phases in progress do.
  if (!available_ || isInstalling()) co_return false;
  // A check during the download may replace available_. The copy keeps the address, version and
  // digest of one entry together until the end.
  const UpdateEntry entry = *available_;
  auto alive = alive_;
  installVersion_ = entry.version;
  setInstallPhase(InstallPhase::downloading);
  auto getter = in_.getter;
  kit::HttpsRequest request{entry.url, {}, 512u << 20, std::chrono::seconds(600)};
  auto fetch = [getter, request] { return getter->get(request); };
  auto response = co_await runDetached(in_.scheduler, fetch);
  if (!*alive) co_return false;
  // The status may be read only once ok() has been tested, as a failed result holds no response.
  if (!response.ok() || response->status < 200 || response->status > 299) {
    const std::string reason = !response.ok() ? response.error().description : "HTTP " + std::to_string(response->status);
    updater_log().warning("stage=updateInstall downloadFailed version=" + entry.version + " reason=" + reason);
    setInstallPhase(InstallPhase::failed, "The update could not be downloaded: %@ Check your connection and try again.",
                    {reason});
    co_return false;
  }
  setInstallPhase(InstallPhase::verifying);
  // Compared in memory before anything is written, so a package that differs from its entry never
  // reaches the disk or the package tool.
  if (!package_matches(entry, response->body)) {
    updater_log().error("stage=updateInstall refused version=" + entry.version + " digest mismatch");
    setInstallPhase(InstallPhase::failed,
                    "The downloaded update does not match its signed entry, so it was not installed. Try again later.");
    co_return false;
  }
  std::error_code ec;
  // The error code is not examined here: without the folder the file cannot be opened, and the
  // stream test below reports that.
  std::filesystem::create_directories(in_.downloadDirectory, ec);
  const auto path = in_.downloadDirectory / ("corvane_" + entry.version + ".deb");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(response->body.data()), std::streamsize(response->body.size()));
    // Closed by hand before the test, because buffered bytes may meet a full disk only when they
    // are flushed. The tool must also find the file complete.
    out.close();
    if (!out) {
      updater_log().error("stage=updateInstall saveFailed path=" + path.string());
      setInstallPhase(InstallPhase::failed, "The update could not be saved to %@. Free some disk space, then try again.",
                      {path.string()});
      co_return false;
    }
  }
  const auto command = in_.installCommand ? in_.installCommand(path.string()) : package_install_command(path.string());
  updater_log().info("stage=updateInstall handing over version=" + entry.version + " program=" +
                     (command.empty() ? std::string() : command.front()));
  // Set before the tool is started, since a runner may report its end before run() returns and the
  // phases must still come in order.
  setInstallPhase(InstallPhase::authenticating);
  OneShot<PackageToolResult> ended;
  // The conditional makes a temporary runner in both cases, and the reference keeps it alive in
  // the coroutine's frame across the wait below.
  const PackageToolRunner& run = in_.runPackageTool ? in_.runPackageTool : PackageToolRunner(&run_package_tool);
  // The callback holds a copy of ended and not this, so the tool may finish after the updater is
  // gone.
  run(command, [ended](PackageToolResult result) { ended.complete(std::move(result)); });
  auto wait = ended.wait();
  const PackageToolResult result = co_await wait;
  if (!*alive) co_return false;
  // Handled first because a tool that did not start has no exit status to judge.
  if (result.kind == PackageToolResult::Kind::failedToStart) {
    updater_log().error("stage=updateInstall toolNotStarted reason=" + result.reason);
    if (result.program == "pkexec") {
      setInstallPhase(InstallPhase::failed,
                      "Installing needs pkexec to ask for an administrator's password, and pkexec is not installed. "
                      "Install it (sudo apt install pkexec), then try again.");
    } else {
      setInstallPhase(InstallPhase::failed, "The package tool could not be started: %@", {result.reason});
    }
    co_return false;
  }
  updater_log().info("stage=updateInstall toolExited status=" + std::to_string(result.exitStatus) +
                     (result.reason.empty() ? std::string() : " reason=" + result.reason));
  if (result.exitStatus == 0) {
    setInstallPhase(InstallPhase::installed);
    co_return true;
  }
  // pkexec answers 126 when the password dialog was dismissed and 127
  // when the user may not act as administrator (or has no agent to ask).
  if (result.program == "pkexec" && result.exitStatus == 126) {
    setInstallPhase(InstallPhase::failed,
                    "The password prompt was closed, so the update was not installed. Try again when you are ready.");
  } else if (result.program == "pkexec" && result.exitStatus == 127) {
    // The text has no %@ place, so the arguments stay empty and pkexec's own line goes into the
    // details.
    setInstallPhase(InstallPhase::failed, std::string(pkexec_refusal_text(result.reason)), {}, result.reason);
  } else {
    // Statuses 126 and 127 from a program other than pkexec end here too. A status of 100 reads
    // "exit status 100", and the text mentions Details only when the tool left a message.
    setInstallPhase(InstallPhase::failed,
                    result.reason.empty() ? "The package tool could not install the update (exit status %@). Try "
                                            "again, or ask an administrator to install it."
                                          : "The package tool could not install the update (exit status %@); its "
                                            "message is under Details. Try again, or ask an administrator to "
                                            "install it.",
                    {std::to_string(result.exitStatus)}, result.reason);
  }
  co_return false;
}

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool enabled) {
  const bool previous = automatic_;
  updater_log().info(std::string("stage=updateCheck setAutomaticallyChecksForUpdates previous=") +
                     (previous ? "1" : "0") + " enabled=" + (enabled ? "1" : "0"));
  automatic_ = enabled;
  (void)in_.defaults.set(kAutomaticKey, enabled);
  emit changed();
  // Turning on what was on already keeps a pending check on its first schedule. The other cases go
  // on to drop it, and only switching from off to on arms a new one.
  if (enabled && previous) return;
  if (debounceTimer_) {
    updater_log().info("stage=updateCheck cancelled pending debounced check");
    in_.scheduler.cancel(*debounceTimer_);
    debounceTimer_.reset();
  }
  if (enabled)
    debounceTimer_ = in_.scheduler.schedule(kDebounce, [this] {
      debounceTimer_.reset();
      debouncedCheck();
    });
}

// Runs when the setting has been still for 800 ms. The cooldown is measured twice: from the last
// check started here, and from the end of the last check of any origin. At 59 s a check is
// refused, at exactly 60 s it is allowed.
void SoftwareUpdater::debouncedCheck() {
  if (!automatic_) return;
  const Duration now = in_.scheduler.now();
  if (lastTriggered_ && now - *lastTriggered_ < kCooldown) {
    updater_log().info("stage=updateCheck throttled by lastTriggeredCheckDate interval=60.000000");
    return;
  }
  if (lastCheck_ && in_.scheduler.wall_now() - *lastCheck_ < kCooldown) {
    updater_log().info("stage=updateCheck throttled by lastUpdateCheckDate interval=60.000000");
    return;
  }
  if (checking_) {
    updater_log().info("stage=updateCheck skipped: updater cannot check for updates or session in progress");
    return;
  }
  // Stored only after every test has passed, so a throttled attempt does not lengthen the wait.
  lastTriggered_ = now;
  updater_log().info("stage=updateCheck executing immediate update check");
  check().detach();
}

}  // namespace app

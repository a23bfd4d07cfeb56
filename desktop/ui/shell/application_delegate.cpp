/*
 * Turns desktop events into calls on the dock, the window manager and the termination model, and
 * runs two shutdown paths as coroutines. A quit goes through applicationShouldTerminate(), which
 * either answers now or starts replyLater(); a signal goes through runSignalTermination(). Each
 * path has a pending flag that is raised before its coroutine starts and lowered when the
 * disconnect fails. The coroutines hold their own reference to the model and check alive_ after
 * the await, because the delegate may be gone by then.
 */
#include "desktop/ui/shell/application_delegate.h"

#include "desktop/model/platform/dock_visibility_controller.h"
#include "desktop/ui/shell/app_window_manager.h"
#include "kit/core/app_log.h"

namespace app {
namespace {

const kit::Logger& delegate_log() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appLifecycle);
  return logger;
}

}  // namespace

ApplicationDelegate::ApplicationDelegate(AppDockVisibilityController& dock, AppWindowManager& windows, Hooks hooks,
                                         QObject* parent)
    : QObject(parent), dock_(dock), windows_(windows), hooks_(std::move(hooks)) {
  // The connection holds its own reference because destroyed is emitted from the QObject
  // destructor, after the alive_ member has gone. A weak pointer may therefore still lock at that
  // point, which is why users test the value as well as the lock.
  QObject::connect(this, &QObject::destroyed, [alive = alive_] { *alive = false; });
}

void ApplicationDelegate::applicationWillFinishLaunching() { dock_.apply(false); }

void ApplicationDelegate::applicationDidFinishLaunching() {
  dock_.apply(true);
  // Once more on a later turn of the event loop, after the first windows.
  QMetaObject::invokeMethod(
      this, [this] { dock_.apply(true); }, Qt::QueuedConnection);
  armSignalTermination();
  delegate_log().info("stage=applicationTermination quitRequestHandler armed");
  // The flag and the model are passed as parameters because a coroutine copies those into its
  // frame. Captures would stay in the lambda object, which ends with this function while the task
  // may still be suspended.
  auto prepare = [](std::weak_ptr<bool> alive, std::shared_ptr<TerminationModel> tunnel) -> Task<void> {
    if (alive.expired() || !tunnel) co_return;
    co_await tunnel->prepare();
  };
  prepare(alive_, tunnel_).detach();
}

void ApplicationDelegate::armSignalTermination() {
  if (signalArmed_ || !hooks_.armSignalSource) return;
  signalArmed_ = true;
  std::weak_ptr<bool> alive = alive_;
  hooks_.armSignalSource([this, alive] {
    if (auto a = alive.lock(); a && *a) handleSignalTermination();
  });
  delegate_log().info("stage=applicationTermination signal=SIGTERM armed");
}

void ApplicationDelegate::openURLs(const std::vector<std::string>& urls) {
  if (!tunnel_) return;
  for (const auto& url : urls) tunnel_->handleExternalURL(url);
}

bool ApplicationDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  dock_.apply(true);
  if (hasVisibleWindows) {
    if (hooks_.activate) hooks_.activate();
  } else {
    windows_.showMainWindow();
  }
  return true;
}

ApplicationDelegate::TerminateReply ApplicationDelegate::applicationShouldTerminate() {
  windows_.setTerminating(true);
  delegate_log().info(std::string("stage=applicationTermination source=application requested pending=") +
                      (terminationReplyPending_ ? "1" : "0"));
  // Tested before the model is asked, so a repeated request joins the running disconnect and does
  // not start a second one.
  if (terminationReplyPending_) return TerminateReply::later;
  if (!tunnel_) return TerminateReply::now;
  const bool workPending =
      tunnel_->isProviderActive() || tunnel_->hasUnsavedTrafficSamples() || tunnel_->hasPendingStatisticsWrites();
  if (!workPending) return TerminateReply::now;
  // Raised before the coroutine starts: a disconnect that finishes without suspending lowers the
  // flag inside replyLater(), and setting it afterwards would leave it raised for good.
  terminationReplyPending_ = true;
  tunnel_->prepareForApplicationTermination();
  replyLater(tunnel_).detach();
  return TerminateReply::later;
}

Task<void> ApplicationDelegate::replyLater(std::shared_ptr<TerminationModel> tunnel) {
  std::weak_ptr<bool> alive = alive_;
  const bool ok = co_await tunnel->disconnectForApplicationTermination();
  // No member may be touched before this check, since the delegate can be destroyed during the
  // await.
  if (auto a = alive.lock(); !a || !*a) co_return;
  terminationReplyPending_ = false;
  if (ok) {
    if (hooks_.finishTermination) hooks_.finishTermination();
  } else {
    emit terminationCancelled();
  }
}

void ApplicationDelegate::askToTerminate() {
  if (applicationShouldTerminate() == TerminateReply::now && hooks_.finishTermination) hooks_.finishTermination();
}

void ApplicationDelegate::terminate() {
  if (terminationReplyPending_ || signalTerminationPending_) {
    delegate_log().info("stage=applicationTermination terminateAction ignored reason=pending");
    return;
  }
  askToTerminate();
}

void ApplicationDelegate::handleQuitRequest() {
  if (terminationReplyPending_ || signalTerminationPending_) {
    delegate_log().info("stage=applicationTermination quitRequest ignored reason=pending");
    return;
  }
  delegate_log().info("stage=applicationTermination quitRequest received");
  // Runs even when the answer will be now; with work pending, applicationShouldTerminate()
  // prepares the model once more.
  if (tunnel_) tunnel_->prepareForApplicationTermination();
  askToTerminate();
}

void ApplicationDelegate::handleSignalTermination() {
  if (signalTerminationPending_) {
    delegate_log().info("stage=applicationTermination signal=SIGTERM ignored reason=pending");
    return;
  }
  signalTerminationPending_ = true;
  windows_.setTerminating(true);
  delegate_log().info("stage=applicationTermination signal=SIGTERM received");
  runSignalTermination().detach();
}

Task<void> ApplicationDelegate::runSignalTermination() {
  std::weak_ptr<bool> alive = alive_;
  // The local reference keeps the model alive across the await even if applicationWillTerminate()
  // resets tunnel_ meanwhile.
  auto tunnel = tunnel_;
  if (!tunnel) {
    delegate_log().info("stage=applicationTermination signal=SIGTERM exit");
    if (hooks_.exitProcess) hooks_.exitProcess(0);
    co_return;
  }
  tunnel->prepareForApplicationTermination();
  const bool ok = co_await tunnel->disconnectForApplicationTermination();
  if (auto a = alive.lock(); !a || !*a) co_return;
  if (ok) {
    delegate_log().info("stage=applicationTermination signal=SIGTERM exit");
    if (hooks_.exitProcess) hooks_.exitProcess(0);
    co_return;
  }
  // Lowered on failure so that a later SIGTERM can try the disconnect again.
  signalTerminationPending_ = false;
  delegate_log().error("stage=applicationTermination signal=SIGTERM cancelled reason=networkRecoveryFailed");
}

void ApplicationDelegate::applicationWillTerminate() {
  delegate_log().info("stage=applicationTermination willTerminate");
  if (tunnel_) tunnel_->prepareForApplicationTermination();
  // From here openURLs() drops links, and a further quit is answered now.
  tunnel_.reset();
}

void ApplicationDelegate::notificationClicked(const std::string&) {
  // Queued, so the hooks run on a later turn of the event loop; with this as the context, Qt drops
  // the call if the delegate is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (hooks_.activate) hooks_.activate();
        if (hooks_.checkForUpdates) hooks_.checkForUpdates();
      },
      Qt::QueuedConnection);
}

}  // namespace app

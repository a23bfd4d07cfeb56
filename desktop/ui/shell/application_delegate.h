#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/shell/termination_model.h"

namespace app {

class AppDockVisibilityController;
class AppWindowManager;

// The application's answers to the desktop: launch, reopen, links,
// notification clicks, and every orderly end. A quit (the tray's Quit,
// Ctrl+Q, a quit request from another launch) asks applicationShouldTerminate():
// with work pending it is answered later, once the model has disconnected;
// SIGTERM runs its own disconnect and exits 0 when it succeeds. A second
// request while one runs is ignored with a log line.
class ApplicationDelegate : public QObject {
  Q_OBJECT

 public:
  enum class TerminateReply { now, later };

  struct Hooks {
    // Ends the process's event loop with a status (signal path).
    std::function<void(int)> exitProcess;
    // The quit proceeds: runs applicationWillTerminate() and ends the loop.
    std::function<void()> finishTermination;
    // Arms the SIGTERM source; it calls handleSignalTermination().
    std::function<void(std::function<void()>)> armSignalSource;
    // Brings the application forward.
    std::function<void()> activate;
    // Starts a user-initiated update check (none: nothing to check).
    std::function<void()> checkForUpdates;
  };

  ApplicationDelegate(AppDockVisibilityController& dock, AppWindowManager& windows, Hooks hooks,
                      QObject* parent = nullptr);

  // Set by the entry once the model exists; cleared at will-terminate.
  void setTunnel(std::shared_ptr<TerminationModel> tunnel) { tunnel_ = std::move(tunnel); }
  TerminationModel* tunnel() const { return tunnel_.get(); }

  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  void openURLs(const std::vector<std::string>& urls);
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  // The answer to a quit; `later` means the reply comes through
  // finishTermination (ok) or a cancelled termination (not ok).
  TerminateReply applicationShouldTerminate();
  // A quit through the application's own commands: ignored while one is
  // pending; else asks applicationShouldTerminate() and finishes at once
  // when the answer is now.
  void terminate();
  // A quit asked from outside (another launch's --quit).
  void handleQuitRequest();
  void handleSignalTermination();
  void applicationWillTerminate();
  void notificationClicked(const std::string& identifier);

  bool terminationReplyPending() const { return terminationReplyPending_; }
  bool signalTerminationPending() const { return signalTerminationPending_; }

 signals:
  // A deferred quit was cancelled (the disconnect failed).
  void terminationCancelled();

 private:
  void armSignalTermination();
  Task<void> runSignalTermination();
  Task<void> replyLater(std::shared_ptr<TerminationModel> tunnel);
  void askToTerminate();

  AppDockVisibilityController& dock_;
  AppWindowManager& windows_;
  Hooks hooks_;
  std::shared_ptr<TerminationModel> tunnel_;
  bool terminationReplyPending_ = false;
  bool signalTerminationPending_ = false;
  bool signalArmed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app

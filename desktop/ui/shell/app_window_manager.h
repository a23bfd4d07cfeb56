#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>

namespace app {

class AppDockVisibilityController;

// Keeps the main window alive and reachable: closing it hides it (and
// gives freed memory back to the system) unless the application is
// terminating; showMainWindow() brings the same window back, or finds or
// opens one. A window pushed off every screen, or with its title bar off
// screen, is moved back when it becomes active or the screens change.
class AppWindowManager : public QObject {
  Q_OBJECT

 public:
  explicit AppWindowManager(QObject* parent = nullptr);

  // The shell's Dock controller, re-applied before the window is shown.
  void setDockController(AppDockVisibilityController* dock) { dock_ = dock; }
  void registerMainWindow(QWindow* window);
  QWindow* mainWindow() const { return mainWindow_; }
  Q_INVOKABLE void showMainWindow();
  bool isTerminating() const { return isTerminating_; }
  void setTerminating(bool terminating) { isTerminating_ = terminating; }
  // Opens the main window when none exists (set by whoever can build it).
  std::function<void()> openWindowAction;
  // Moves `window` back on screen when it needs it.
  static void recoverIfNeeded(QWindow* window);
  // Shows `window` in front and focused: a minimised one is restored, and
  // one whose native window was destroyed from outside is made anew.
  static void present(QWindow* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> mainWindow_;
  AppDockVisibilityController* dock_ = nullptr;
  bool isTerminating_ = false;
};

}  // namespace app

/*
 * Keeps one main window alive across closes and brings it back on request. A close is caught in
 * the event filter and turned into hiding, so a later show request can present the same window; if
 * none is registered, an existing top-level window is adopted, and failing that the open action
 * runs. Registration installs the filter and the signals that trigger recovery, so a window must
 * be registered for either to work.
 */
#include "desktop/ui/shell/app_window_manager.h"

#include <QGuiApplication>
#include <QScreen>

#include <malloc.h>

#include "desktop/model/platform/dock_visibility_controller.h"
#include "desktop/ui/shell/window_recovery.h"
#include "kit/core/app_log.h"

namespace app {
namespace {

const kit::Logger& window_log() {
  static const kit::Logger logger = kit::AppLog::logger(kit::LogCategory::appLifecycle);
  return logger;
}

// A hidden window leaves little memory behind.
void relieve_memory_pressure() { ::malloc_trim(0); }

}  // namespace

AppWindowManager::AppWindowManager(QObject* parent) : QObject(parent) {
  auto recoverMain = [this] {
    // The guarded pointer turns null once the window is destroyed, so late screen changes do
    // nothing.
    if (mainWindow_) recoverIfNeeded(mainWindow_);
  };
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(gui, &QGuiApplication::screenAdded, this, recoverMain);
    connect(gui, &QGuiApplication::screenRemoved, this, recoverMain);
  }
}

void AppWindowManager::registerMainWindow(QWindow* window) {
  // Repeating a registration would connect the signals twice.
  if (!window || window == mainWindow_) return;
  if (mainWindow_) mainWindow_->removeEventFilter(this);
  mainWindow_ = window;
  window->installEventFilter(this);
  connect(window, &QWindow::activeChanged, this, [window] {
    if (window->isActive()) recoverIfNeeded(window);
  });
  connect(window, &QWindow::screenChanged, this, [window] { recoverIfNeeded(window); });
  window_log().info("MainWindow registered with AppWindowManager: windowNumber=" +
                    std::to_string(static_cast<long>(window->winId())));
}

bool AppWindowManager::eventFilter(QObject* watched, QEvent* event) {
  // While terminating, the close goes through, so setTerminating(true) must come before the
  // windows are closed.
  if (watched == mainWindow_ && event->type() == QEvent::Close && !isTerminating_) {
    event->ignore();
    mainWindow_->hide();
    relieve_memory_pressure();
    return true;
  }
  // Not consumed: minimising only frees memory, then continues to the base handler.
  if (watched == mainWindow_ && event->type() == QEvent::WindowStateChange &&
      (mainWindow_->windowStates() & Qt::WindowMinimized))
    relieve_memory_pressure();
  return QObject::eventFilter(watched, event);
}

void AppWindowManager::present(QWindow* window) {
  if (window->windowStates() & Qt::WindowMinimized) {
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  } else if (window->isVisible() && !window->isExposed()) {
    // Destroyed from outside (a forced close, a killed frame), the window
    // still counts as shown and show() would change nothing: its native
    // window is made anew.
    window_log().info("stage=presentWindow nativeWindowLost title=" + window->title().toStdString());
    window->destroy();
  }
  window->show();
  window->raise();
  window->requestActivate();
}

void AppWindowManager::showMainWindow() {
  window_log().info(std::string("showMainWindow requested. mainWindow exists=") + (mainWindow_ ? "1" : "0"));
  if (dock_) dock_->apply(false);
  if (mainWindow_) {
    present(mainWindow_);
    return;
  }
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    // Popups, tool windows and the tray's panel are never the main window.
    const auto type = window->type();
    if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Tool || type == Qt::SplashScreen ||
        window->property("corvanePanel").toBool())
      continue;
    // Registered before being shown, so the filter and recovery signals are already in place.
    registerMainWindow(window);
    present(window);
    return;
  }
  if (openWindowAction) openWindowAction();
}

void AppWindowManager::recoverIfNeeded(QWindow* window) {
  // A pressed button may mean the user is dragging the window, and moving it then would fight the
  // drag.
  if (!window || !window->isVisible() || (window->windowStates() & (Qt::WindowMinimized | Qt::WindowFullScreen)) ||
      QGuiApplication::mouseButtons() != Qt::NoButton)
    return;
  std::vector<QRectF> screens;
  for (QScreen* screen : QGuiApplication::screens()) screens.push_back(QRectF(screen->availableGeometry()));
  if (auto moved = WindowRecovery::recoveryFrame(QRectF(window->frameGeometry()), screens)) {
    // The frame includes the title bar but position() does not, so the difference is applied. A
    // frame moved from (-300,-40) to (0,25) shifts by (300,65), taking position (-300,-12) to
    // (0,53).
    const QPoint shift = moved->topLeft().toPoint() - window->frameGeometry().topLeft();
    window->setPosition(window->position() + shift);
  }
}

}  // namespace app

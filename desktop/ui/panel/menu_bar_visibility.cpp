/*
 * Reports whether the window holding this item is really visible to the user. observe() follows
 * the item from window to window and keeps an event filter on the current one; the filter and the
 * window change itself both lead to scheduleReport(), which emits the signal later.
 */
#include "desktop/ui/panel/menu_bar_visibility.h"

#include <QEvent>
#include <QQuickWindow>

namespace app::ui {

MenuBarVisibilityTracker::MenuBarVisibilityTracker(QQuickItem* parent) : QQuickItem(parent) {
  connect(this, &QQuickItem::windowChanged, this, &MenuBarVisibilityTracker::observe);
}

MenuBarVisibilityTracker::~MenuBarVisibilityTracker() {
  if (observedWindow_) observedWindow_->removeEventFilter(this);
}

bool MenuBarVisibilityTracker::isOnScreen(const QWindow* window) {
  return window && window->isVisible() && window->isExposed() && !(window->windowStates() & Qt::WindowMinimized);
}

void MenuBarVisibilityTracker::observe(QQuickWindow* window) {
  // The old window's filter goes first, so events of a window the item has left no longer trigger
  // reports. The pointer is null if that window was already destroyed.
  if (observedWindow_) observedWindow_->removeEventFilter(this);
  observedWindow_ = window;
  if (window) window->installEventFilter(this);
  scheduleReport();
}

bool MenuBarVisibilityTracker::eventFilter(QObject* watched, QEvent* event) {
  if (watched == observedWindow_) {
    switch (event->type()) {
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::Expose:
      case QEvent::WindowStateChange:
      case QEvent::WindowActivate:
      case QEvent::WindowDeactivate:
        scheduleReport();
        break;
      default:
        break;
    }
  }
  // The events are observed without being consumed, so the window still handles them.
  return QQuickItem::eventFilter(watched, event);
}

// The state is read when the queued call runs, not when it is posted. An event filter runs before
// the window processes the event, so reading it at once could give the old state.
void MenuBarVisibilityTracker::scheduleReport() {
  // Queued on this object: a tracker destroyed meanwhile reports nothing.
  QMetaObject::invokeMethod(
      this, [this] { emit visibilityChanged(isOnScreen(observedWindow_ ? observedWindow_.data() : window())); },
      Qt::QueuedConnection);
}

}  // namespace app::ui

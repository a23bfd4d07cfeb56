#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QWindow>


namespace app::ui {

// Sits in the panel's content and watches the window it lives in: every
// show, hide, exposure, activation or state change of that window, and
// every move into or out of a window, reports whether the panel is really
// on screen (shown, exposed and not minimised). Reports are delivered on a
// later turn of the event loop, never inside the window event that caused
// them, and are not de-duplicated.
class MenuBarVisibilityTracker : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit MenuBarVisibilityTracker(QQuickItem* parent = nullptr);
  ~MenuBarVisibilityTracker() override;

  // What the window shows now, by the rule above.
  static bool isOnScreen(const QWindow* window);

 signals:
  void visibilityChanged(bool visible);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void observe(QQuickWindow* window);
  void scheduleReport();

  QPointer<QWindow> observedWindow_;
};

}  // namespace app::ui

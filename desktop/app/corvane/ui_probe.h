#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QStringList>

namespace app {

// For scripted tests of the running application: after each change it is
// told of, the next frame of `window` logs each named item's place in the
// window and its text, as "stage=uiProbe object=<name> x= y= width=
// height= visible= enabled= text=". Once, on the first frame shown while
// the window is exposed, it logs "stage=uiProbe window ready active=<0|1>"
// and the items: from then on the window takes pointer input, at the places
// logged last. Nothing runs unless names are given (CORVANE_UI_PROBE,
// blank-separated).
class UIProbe : public QObject {
  Q_OBJECT

 public:
  UIProbe(QQuickWindow* window, QStringList names, QObject* parent = nullptr);
  // Logs on the next frame (several calls before it log once).
  void schedule();

 private:
  void report();

  QPointer<QQuickWindow> window_;
  QStringList names_;
  bool scheduled_ = false;
  bool ready_ = false;  // the window has shown a frame while exposed
};

}  // namespace app

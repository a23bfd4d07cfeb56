#pragma once

#include <QObject>

namespace app {

class TelemetryModel;

// The tray panel's telemetry demand: realtime under "menubar" while the
// panel is really on screen, none as soon as it is not; never background.
// Every report passes its demand on (the model tolerates repeats).
class MenuBarPresence : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isMenuVisible READ isMenuVisible NOTIFY menuVisibilityChanged)

 public:
  static constexpr const char* kTelemetrySource = "menubar";

  explicit MenuBarPresence(TelemetryModel& telemetry, QObject* parent = nullptr);

  bool isMenuVisible() const { return isMenuVisible_; }
  Q_INVOKABLE void setMenuVisible(bool visible);

 signals:
  void menuVisibilityChanged();

 private:
  TelemetryModel& telemetry_;
  bool isMenuVisible_ = false;
};

}  // namespace app

#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>

#include "desktop/model/platform/platform_services.h"

namespace app {

// Sleep and wake from systemd-logind: its PrepareForSleep(true) signal
// announces a suspend, PrepareForSleep(false) the resume.
class LogindSleepWake final : public QObject, public SleepWakeSource {
  Q_OBJECT

 public:
  // `bus`: the system bus (tests give a private bus).
  explicit LogindSleepWake(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
  void start(std::function<void(SleepWakeEvent)> handler) override;
  bool connected() const { return connected_; }

 private slots:
  void prepareForSleep(bool start);

 private:
  QDBusConnection bus_;
  std::function<void(SleepWakeEvent)> handler_;
  bool connected_ = false;
};

}  // namespace app

/*
 * Turns logind's PrepareForSleep signal into sleep and wake events for one handler, which start()
 * sets before it subscribes.
 */
#include "desktop/platform/logind_sleep_wake.h"

namespace app {

LogindSleepWake::LogindSleepWake(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

void LogindSleepWake::start(std::function<void(SleepWakeEvent)> handler) {
  handler_ = std::move(handler);
  // A later start() replaces the handler but does not subscribe again; connected_ stays false when
  // the subscription failed, so another call can retry.
  if (connected_ || !bus_.isConnected()) return;
  // Any sender: on a private test bus the name is not logind's.
  connected_ = bus_.connect(QString(), QStringLiteral("/org/freedesktop/login1"),
                            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                            SLOT(prepareForSleep(bool)));
}

void LogindSleepWake::prepareForSleep(bool start) {
  if (handler_) handler_(start ? SleepWakeEvent::willSleep : SleepWakeEvent::didWake);
}

}  // namespace app

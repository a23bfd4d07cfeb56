/*
 * Runs timers and posted work on the event loop of the thread that owns the context object. Each
 * schedule makes a single-shot QTimer, findable by id in timers_ until it fires or is cancelled.
 */
#include "desktop/model/runtime/qt_scheduler.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace app {

QtScheduler::QtScheduler() : context_(std::make_unique<QObject>()), start_(std::chrono::steady_clock::now()) {}

QtScheduler::~QtScheduler() = default;  // the timers are children of the context

Duration QtScheduler::now() const { return std::chrono::steady_clock::now() - start_; }

Scheduler::TimerId QtScheduler::schedule(Duration delay, std::function<void()> fn) {
  auto id = ++next_id_;
  auto* timer = new QTimer(context_.get());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  // Rounds up so that a timer is not set short: 1.2 ms becomes 2 ms, and a negative delay becomes
  // 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  timer->setInterval(static_cast<int>(std::max<long long>(0, ms)));
  QObject::connect(timer, &QTimer::timeout, context_.get(), [this, id, timer, fn = std::move(fn)] {
    // The id goes first, so fn may cancel its own timer without effect. Deletion is deferred
    // because the timer is still emitting.
    timers_.erase(id);
    timer->deleteLater();
    fn();
  });
  timers_.emplace(id, timer);
  timer->start();
  return id;
}

void QtScheduler::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

void QtScheduler::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace app

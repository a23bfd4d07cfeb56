#pragma once

#include <map>
#include <memory>

#include "desktop/model/runtime/scheduler.h"

class QObject;
class QTimer;

namespace app {

// The application's scheduler: Qt timers on the main thread's event loop,
// the steady clock, and work posted as queued calls to the main thread.
// Build it on the main thread after the QCoreApplication.
class QtScheduler final : public Scheduler {
 public:
  QtScheduler();
  ~QtScheduler() override;

  Duration now() const override;
  kit::Date wall_now() const override { return kit::now_date(); }
  TimerId schedule(Duration delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  void post(std::function<void()> fn) override;

 private:
  std::unique_ptr<QObject> context_;
  std::chrono::steady_clock::time_point start_;
  TimerId next_id_ = 0;
  std::map<TimerId, QTimer*> timers_;
};

}  // namespace app

#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "desktop/model/runtime/scheduler.h"

namespace app {

// The tests' scheduler: time stands still until `advance` moves it, and
// then every timer that falls due runs in order of its due time, each with
// the clock set to that time. Hours of the model's timings pass in
// microseconds, and nothing depends on the machine's load.
class VirtualScheduler final : public Scheduler {
 public:
  explicit VirtualScheduler(kit::Date wall_start = kit::date_from_unix_ms(1'800'000'000'000))
      : wall_start_(wall_start) {}

  Duration now() const override { return now_; }
  kit::Date wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<std::chrono::milliseconds>(now_);
  }
  TimerId schedule(Duration delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  void post(std::function<void()> fn) override;

  // Runs posted work (and the work it posts) until none is left.
  void run_pending();
  // Moves the clock forward by `delta`, running due timers and posted work
  // on the way.
  void advance(Duration delta);
  // Runs timers one by one until none is left or the clock would pass
  // `limit`; answers whether it stopped because nothing was left.
  bool run_until_idle(Duration limit = std::chrono::hours(24));
  // Waits (in real time, at most `real_limit`) for work posted from
  // another thread and runs it; for results of runDetached.
  bool wait_for_posted(std::chrono::milliseconds real_limit);

  std::size_t pending_timers() const { return timers_.size(); }

 private:
  bool run_one_posted();

  kit::Date wall_start_;
  Duration now_{0};
  TimerId next_id_ = 0;
  // Due time and id order the timers: equal due times run in the order
  // they were scheduled.
  std::map<std::pair<Duration, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Duration> due_of_;
  mutable std::mutex posted_mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace app

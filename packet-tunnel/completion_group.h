#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane::tunnel {

// Counts work that has not finished; waiting returns once every enter was
// matched by a leave. Shared between the engine worker (which leaves) and
// whoever waits for the engine to return.
class CompletionGroup {
 public:
  static std::shared_ptr<CompletionGroup> make() { return std::make_shared<CompletionGroup>(); }

  void enter() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) done_.notify_all();
  }
  // True when the group emptied within `timeout`.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_ = 0;
};

}  // namespace corvane::tunnel

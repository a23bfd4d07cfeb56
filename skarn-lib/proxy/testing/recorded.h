#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace skarn::proxy::testing {

// What a test peer saw: written on the peer's own thread, read by the
// test's.
template <typename Seen>
class Recorded {
 public:
  template <typename F>
  void record(F&& change) {
    std::lock_guard lock(mutex_);
    change(seen_);
  }
  Seen get() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Polls until `ready` holds (every 2 ms, at most `limit`).
  bool wait_for(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ready(get())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ready(get());
  }

 private:
  mutable std::mutex mutex_;
  Seen seen_;
};

}  // namespace skarn::proxy::testing

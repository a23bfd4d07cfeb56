#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "skarn-lib/common/log.h"

// A failure that repeats for as long as its cause lasts (a listener out of
// descriptors, a scan of bad handshakes, a disk that refuses writes) would
// otherwise write one line per occurrence: thousands of identical lines that
// bury everything else and cost the disk and the loop. A RateLimit lets one
// line per cause through per interval and counts the rest; the count is told
// at debug level when the cause's next line goes out.
namespace skarn::log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(10);
  // Causes remembered at once; past this, those quiet for an interval are
  // forgotten, and if that is not enough all are (their next lines go out).
  static constexpr std::size_t kMaxCauses = 256;

  explicit RateLimit(Clock::duration interval = kDefaultInterval);
  ~RateLimit();
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Whether a line for `cause` goes out at `now`; if so, how many lines of
  // that cause were held back since the last one went out.
  std::optional<std::uint64_t> admit(std::string_view cause, Clock::time_point now = Clock::now());

  Clock::duration interval() const { return interval_; }
  // Forgets every cause: their next lines go out.
  void forget();
  // Lines held back so far, over all causes.
  std::uint64_t held_total() const { return held_total_.load(std::memory_order_relaxed); }

 private:
  struct Cause {
    Clock::time_point last;
    std::uint64_t held = 0;
  };
  void make_room(Clock::time_point now);

  const Clock::duration interval_;
  std::mutex mutex_;
  std::unordered_map<std::string, Cause> causes_;
  std::atomic<std::uint64_t> held_total_{0};
};

// Every limiter of the process forgets its causes. A ScopedCapture starts
// with this, so a test sees the first line of each failure it provokes
// even when an earlier test in the same program provoked it too.
void forget_rate_limits();

// Writes the line at `level` when `limit` lets `cause` through now; the
// lines held back before it are counted in a debug line of the same target.
void write_limited(RateLimit& limit, std::string_view cause, Level level, std::string_view target,
                   std::string_view message);

template <typename... Args>
void limited(RateLimit& limit, std::string_view cause, Level level, std::string_view target,
             fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write_limited(limit, cause, level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace skarn::log

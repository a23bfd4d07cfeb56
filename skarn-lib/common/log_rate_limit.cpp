/*
 * Each limiter keeps a table from cause to the time of its last admitted line and the count held
 * back since. write_limited asks admit() first and writes only when it gets a value. Constructor
 * and destructor enter the limiter in a process-wide list and take it out again, and
 * forget_rate_limits() walks that list. Where both locks are needed, the list's is taken before
 * the limiter's own; keep that order.
 */
#include "skarn-lib/common/log_rate_limit.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace skarn::log {

namespace {

struct Limits {
  std::mutex mutex;
  std::vector<RateLimit*> all;
};

Limits& limits() {
  static Limits* l = new Limits();  // outlives the limiters of every static
  return *l;
}

}  // namespace

RateLimit::RateLimit(Clock::duration interval) : interval_(interval) {
  auto& l = limits();
  std::lock_guard lock(l.mutex);
  l.all.push_back(this);
}

RateLimit::~RateLimit() {
  auto& l = limits();
  std::lock_guard lock(l.mutex);
  std::erase(l.all, this);
}

void RateLimit::forget() {
  std::lock_guard lock(mutex_);
  causes_.clear();
}

void forget_rate_limits() {
  auto& l = limits();
  std::lock_guard lock(l.mutex);
  // The list stays locked for the whole walk, so no limiter can finish its destructor while it is
  // being used here.
  for (RateLimit* limit : l.all) limit->forget();
}

std::optional<std::uint64_t> RateLimit::admit(std::string_view cause, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = causes_.find(std::string(cause));
  if (it == causes_.end()) {
    make_room(now);
    causes_.emplace(std::string(cause), Cause{now, 0});
    return 0;
  }
  Cause& c = it->second;
  // A held line leaves `last` alone, so a steady flood still gets a line each interval: with 10 s
  // and a line at 0 s, 9 s is held and 10 s goes out.
  if (now - c.last < interval_) {
    ++c.held;
    held_total_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  const std::uint64_t held = c.held;
  c = Cause{now, 0};
  return held;
}

void RateLimit::make_room(Clock::time_point now) {
  if (causes_.size() < kMaxCauses) return;
  std::erase_if(causes_, [&](const auto& entry) { return now - entry.second.last >= interval_; });
  // This also loses the held counts of the causes; held_total_ keeps its sum.
  if (causes_.size() >= kMaxCauses) causes_.clear();
}

void write_limited(RateLimit& limit, std::string_view cause, Level level, std::string_view target,
                   std::string_view message) {
  const auto held = limit.admit(cause);
  if (!held) return;
  write(level, target, message);
  if (*held > 0 && enabled(Level::Debug, target)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit.interval()).count();
    write(Level::Debug, target,
          fmt::format("{} more lines like the one above were held back (at most one per {} s)", *held, seconds));
  }
}

}  // namespace skarn::log

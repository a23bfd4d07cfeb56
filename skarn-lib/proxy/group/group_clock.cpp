/*
 * Provides two clocks behind one interface: a shared one that reads the system's time and waits on
 * an asio timer, and a manual one whose time moves only on request. The manual clock parks a
 * suspended wait on a timer that never expires by itself, so cancelling that timer is the wake-up.
 * advance() therefore moves the time first and then cancels what has fallen due. The epoch helpers
 * build on system_now() and so follow whichever clock is in use.
 */
#include "skarn-lib/proxy/group/group_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace skarn::proxy::group {

namespace {

class SystemGroupClock final : public GroupClock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> wait(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple hands the error back as a value, so a cancelled wait ends normally instead of
    // throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

std::uint64_t GroupClock::unix_seconds() const {
  const auto since = system_now().time_since_epoch();
  // A negative count cast to unsigned would wrap round to a huge time.
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t GroupClock::unix_nanos() const {
  const auto since = system_now().time_since_epoch();
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

GroupClockPtr system_group_clock() {
  static const GroupClockPtr clock = std::make_shared<SystemGroupClock>();
  return clock;
}

// `deadline` is on the manual clock, while `timer` serves only as something to suspend on and
// cancel.
struct ManualClock::Waiter {
  std::chrono::steady_clock::time_point deadline;
  asio::steady_timer timer;
  Waiter(std::chrono::steady_clock::time_point at, const asio::any_io_executor& executor)
      : deadline(at), timer(executor, asio::steady_timer::time_point::max()) {}
};

// Starts at a fixed, plausible wall-clock time so that epoch arithmetic
// has room in both directions.
ManualClock::ManualClock(bool auto_advance)
    : auto_advance_(auto_advance),
      steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      system_(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000)) {}

ManualClock::~ManualClock() {
  for (auto& waiter : waiters_) waiter->timer.cancel();
}

asio::awaitable<void> ManualClock::wait(std::chrono::milliseconds duration) {
  // Recorded before the branch, so both kinds of wait are listed.
  waits.push_back(duration);
  if (auto_advance_) {
    advance(duration);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // Owned by the list and by this coroutine, so the timer still exists on resumption after
  // advance() has dropped it from the list.
  auto waiter = std::make_shared<Waiter>(steady_ + duration, executor);
  waiters_.push_back(waiter);
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Woken by advance() or cancelled: either way no longer pending.
  std::erase(waiters_, waiter);
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  // A deadline equal to the new time is due: a 5 s wait wakes on an advance of exactly 5 s.
  auto due = std::stable_partition(waiters_.begin(), waiters_.end(),
                                   [&](const auto& waiter) { return waiter->deadline > steady_; });
  // Cancelling only queues the resumption, so the list does not change during this loop.
  for (auto it = due; it != waiters_.end(); ++it) (*it)->timer.cancel();
  waiters_.erase(due, waiters_.end());
}

std::size_t ManualClock::pending_waits() const { return waiters_.size(); }

}  // namespace skarn::proxy::group

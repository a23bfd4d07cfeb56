#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace skarn::proxy::group {

namespace asio = boost::asio;

// The time the groups read and wait on: a monotonic clock, the wall clock,
// and a wait. The engine uses the system's; tests hand in a ManualClock so
// that expiry, decay and back-off run without sleeping.
class GroupClock {
 public:
  virtual ~GroupClock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Completes once `duration` has passed on this clock.
  virtual asio::awaitable<void> wait(std::chrono::milliseconds duration) = 0;

  // Whole seconds since the Unix epoch; 0 before it.
  std::uint64_t unix_seconds() const;
  // Nanoseconds since the Unix epoch; 0 before it.
  std::uint64_t unix_nanos() const;
};

using GroupClockPtr = std::shared_ptr<GroupClock>;

// The system's clocks and an asio timer.
GroupClockPtr system_group_clock();

// A clock that moves only when told. A wait either advances the clock by
// its own length at once (auto-advance, for back-off loops) or suspends
// until advance() passes its deadline (for periodic tasks). Every wait's
// length is kept in `waits`. One thread only.
class ManualClock final : public GroupClock {
 public:
  explicit ManualClock(bool auto_advance = false);
  ~ManualClock() override;

  std::chrono::steady_clock::time_point steady_now() const override { return steady_; }
  std::chrono::system_clock::time_point system_now() const override { return system_; }
  asio::awaitable<void> wait(std::chrono::milliseconds duration) override;

  // Moves both clocks and wakes the waits whose deadline has come.
  void advance(std::chrono::nanoseconds by);
  void set_system(std::chrono::system_clock::time_point to) { system_ = to; }
  std::size_t pending_waits() const;

  std::vector<std::chrono::milliseconds> waits;

 private:
  struct Waiter;
  bool auto_advance_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace skarn::proxy::group

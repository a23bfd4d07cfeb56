#include "skarn-netstack/wakeup.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarn::netstack {

namespace asio = boost::asio;

namespace {

// Resumes a parked waiter from the executor's queue, never from inside
// the notifier. Move-only on purpose: the type-erased handler would take a copy of
// itself for a wrapped handler. (Its move assignment is broken in this
// Boost, hence the optional slots that are only emplaced and reset.)
struct Resume {
  Resume(asio::any_completion_handler<void(bool)> h, bool n) : handler(std::move(h)), notified(n) {}
  Resume(Resume&&) = default;
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;
  void operator()() { std::move(handler)(notified); }

  asio::any_completion_handler<void(bool)> handler;
  bool notified;
};

}  // namespace

// The initiation of a wait: hands the coroutine's handler to the signal.
struct Park {
  Wakeup* wakeup;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    wakeup->park(std::forward<Handler>(handler));
  }
};

Wakeup::Wakeup(asio::any_io_executor ex) : executor_(ex), timer_(std::move(ex)) {}

asio::awaitable<bool> Wakeup::wait(std::optional<std::chrono::microseconds> timeout) {
  if (!notified_) {
    if (timeout) {
      deadline_ = Clock::now() + *timeout;
      arm(*deadline_);
    } else {
      deadline_.reset();
    }
    Park park{this};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(park, asio::use_awaitable);
    deadline_.reset();
  }
  bool was = notified_;
  notified_ = false;
  co_return was;
}

void Wakeup::cancelled() {
  if (waiter_) resume(false);
}

void Wakeup::resume(bool notified) {
  Resume resume(std::move(*waiter_), notified);
  waiter_.reset();
  asio::post(waiter_executor_, std::move(resume));
}

void Wakeup::arm(Clock::time_point deadline) {
  // An earlier pending expiry stays: when it fires it arms again for the
  // deadline of the wait then running, if any.
  if (armed_at_ && *armed_at_ <= deadline) return;
  armed_at_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (*alive) on_timer(ec);
  });
}

void Wakeup::on_timer(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // moved to an earlier expiry
  armed_at_.reset();
  if (!waiter_ || !deadline_) return;
  if (Clock::now() >= *deadline_) {
    resume(false);
  } else {
    arm(*deadline_);
  }
}

}  // namespace skarn::netstack

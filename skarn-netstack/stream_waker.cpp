#include "skarn-netstack/stream_waker.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarn::netstack {

namespace asio = boost::asio;

namespace {

// Move-only on purpose: the type-erased handler would take a copy of itself
// for a wrapped handler.
struct ResumeWaiter {
  explicit ResumeWaiter(asio::any_completion_handler<void()> h) : handler(std::move(h)) {}
  ResumeWaiter(ResumeWaiter&&) = default;
  ResumeWaiter(const ResumeWaiter&) = delete;
  ResumeWaiter& operator=(const ResumeWaiter&) = delete;
  void operator()() { std::move(handler)(); }

  asio::any_completion_handler<void()> handler;
};

}  // namespace

struct ParkStreamWaiter {
  std::shared_ptr<StreamWaker::Core> core;
  template <typename Handler>
  void operator()(Handler&& handler) const {
    core->park(std::forward<Handler>(handler), core);
  }
};

asio::awaitable<void> StreamWaker::wait() {
  auto core = core_;  // the waker's owner may let go while this waits
  {
    std::lock_guard lock(core->mutex);
    if (core->notified) {
      core->notified = false;
      co_return;
    }
  }
  ParkStreamWaiter park{core};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park, asio::use_awaitable);
  std::lock_guard lock(core->mutex);
  core->notified = false;  // this wake-up is the notify's
}

void StreamWaker::Core::notify() {
  std::unique_lock lock(mutex);
  if (waiter) {
    resume(lock);
    return;
  }
  notified = true;
}

void StreamWaker::Core::cancelled() {
  std::unique_lock lock(mutex);
  if (waiter) resume(lock);
}

void StreamWaker::Core::resume(std::unique_lock<std::mutex>& lock) {
  ResumeWaiter resume(std::move(*waiter));
  waiter.reset();
  auto executor = waiter_executor;
  lock.unlock();
  asio::post(executor, std::move(resume));
}

}  // namespace skarn::netstack

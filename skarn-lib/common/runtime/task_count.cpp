/*
 * Keeps a count of running tasks and wakes coroutines waiting in idle() when it reaches zero. Each
 * waiter sleeps on a timer that never expires by itself, and finished() ends the sleep through a
 * stored callback that cancels it.
 */
#include "skarn-lib/common/runtime/task_count.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace skarn::runtime {

void TaskCount::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TaskCount::finished() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (running_ > 0) --running_;
    if (running_ == 0) wake.swap(waiters_);
  }
  // Called outside the lock, so no callback runs while mutex_ is held.
  for (auto& w : wake) w();
}

std::size_t TaskCount::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

asio::awaitable<void> TaskCount::idle() const {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (running_ == 0) co_return;
      // Stored under the same lock as the zero check, so a finish cannot slip in between unseen.
      waiters_.push_back([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace skarn::runtime

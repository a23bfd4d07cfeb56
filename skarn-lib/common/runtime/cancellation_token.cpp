#include "skarn-lib/common/runtime/cancellation_token.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace skarn::runtime {

namespace detail {

struct TokenState {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback cancel() is running now (0: none) and the thread running
  // it: a registration dropped meanwhile on another thread waits for it, so
  // nothing the callback holds outlives its owner (a loop torn down right
  // after its task ended).
  std::uint64_t running = 0;
  std::thread::id canceller;
  std::condition_variable finished;
  // A child keeps its parent alive, so a token made from a child that was
  // since dropped still hears the root's cancellation.
  std::shared_ptr<TokenState> parent;
  // A child's link to its parent; dropped with the child, so short-lived
  // children leave nothing behind in the parent.
  CancellationToken::Registration parent_link;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<detail::TokenState>();
  std::weak_ptr<detail::TokenState> weak = child_state;
  child_state->parent = state_;
  child_state->parent_link = on_cancel([weak] {
    if (auto s = weak.lock()) CancellationToken(s).cancel();
  });
  return CancellationToken(child_state);
}

void CancellationToken::cancel() const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->canceller = std::this_thread::get_id();
  // One at a time, each run and destroyed outside the lock; a callback
  // whose registration goes first is never run.
  while (!state_->callbacks.empty()) {
    auto node = state_->callbacks.extract(state_->callbacks.begin());
    state_->running = node.key();
    lock.unlock();
    node.mapped()();
    node = {};
    lock.lock();
    state_->running = 0;
    state_->finished.notify_all();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mutex);
    if (s->callbacks.erase(id_) == 0 && s->running == id_ && s->canceller != std::this_thread::get_id()) {
      s->finished.wait(lock, [&] { return s->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // The callback may run on another thread: it only posts the wake-up to the
  // timer's own executor and keeps the timer alive until then.
  auto reg = on_cancel([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  if (is_cancelled()) co_return;
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace skarn::runtime

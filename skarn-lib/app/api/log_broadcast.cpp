/*
 * Fans log lines out to live subscribers, each with its own bounded queue. A line enters through
 * write or publish, which copies it under the broadcast's mutex and then the subscriber's own,
 * always in that order, and rings that subscriber's doorbell; next() pops it on the reader's side.
 * A reader that overruns its queue is ended, while closing the broadcast lets queued events drain
 * first. The links are weak in both directions, so neither side keeps the other alive.
 */
#include "skarn-lib/app/api/log_broadcast.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>

#include "skarn-lib/common/runtime/channel.h"

namespace skarn::app::api {

namespace asio = boost::asio;

// A queue behind a mutex and a doorbell. The doorbell is rung by a handler
// posted to the subscriber's executor, never inline: a line may be written
// while its writer holds locks (the logger's among them), and the waiting
// stream must not resume inside that call.
struct LogSubscription::State {
  explicit State(asio::any_io_executor ex) : executor(ex), doorbell(ex, 1) {}
  asio::any_io_executor executor;
  runtime::ConcurrentChannel<bool> doorbell;
  std::mutex mutex;
  std::deque<LogEvent> queue;
  bool lagged = false;
  bool closed = false;
  // True from the moment a ring is posted until next() finds the queue empty and prepares to wait,
  // so a burst posts one handler rather than one for each line.
  bool ring_pending = false;

  // With `mutex` held.
  void ring_locked(const std::shared_ptr<State>& self) {
    if (ring_pending) return;
    ring_pending = true;
    // The handler holds a weak pointer, so a ring still in flight does not prolong a subscription
    // that has gone.
    asio::post(executor, [weak = std::weak_ptr<State>(self)] {
      if (auto s = weak.lock()) runtime::try_send(s->doorbell, true);
    });
  }
};

std::string_view log_event_type(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "trace";
    case log::Level::Debug: return "debug";
    case log::Level::Info: return "info";
    case log::Level::Warn: return "warning";
    case log::Level::Error: return "error";
    case log::Level::Off: return "silent";
  }
  return "info";
}

std::shared_ptr<LogBroadcast> LogBroadcast::shared() {
  static const std::shared_ptr<LogBroadcast> broadcast = [] {
    auto b = std::make_shared<LogBroadcast>(kCapacity);
    log::add_sink(b);
    return b;
  }();
  return broadcast;
}

std::shared_ptr<LogBroadcast> LogBroadcast::create(std::size_t capacity) {
  // Zero is raised to one, because with no room at all the first event would already count as an
  // overrun.
  return std::make_shared<LogBroadcast>(std::max<std::size_t>(capacity, 1));
}

void LogBroadcast::write(const log::Record& record) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  publish(record.level, record.message);
}

void LogBroadcast::publish(log::Level level, std::string_view text) {
  std::lock_guard lock(mutex_);
  for (const auto& weak : subscribers_) {
    auto subscription = weak.lock();
    if (!subscription) continue;
    auto& s = subscription->state_;
    std::lock_guard slock(s->mutex);
    if (s->lagged) continue;
    if (s->queue.size() >= capacity_) {
      s->lagged = true;  // lost from here on: the subscriber ends, it is not skipped forward
      // With a capacity of 4, a fifth unread event discards the four waiting ones too.
      s->queue.clear();
    } else {
      s->queue.push_back(LogEvent{level, std::string(text)});
    }
    s->ring_locked(s);
  }
}

std::shared_ptr<LogSubscription> LogBroadcast::subscribe(asio::any_io_executor executor) {
  auto state = std::make_shared<LogSubscription::State>(executor);
  auto subscription = std::make_shared<LogSubscription>(weak_from_this(), state);
  std::lock_guard lock(mutex_);
  // After close() a subscription is not listed; its closed flag makes the first next() return
  // nothing.
  if (closed_) {
    state->closed = true;
  } else {
    subscribers_.push_back(subscription);
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  return subscription;
}

void LogBroadcast::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& weak : subscribers_) {
    if (auto subscription = weak.lock()) {
      auto& s = subscription->state_;
      std::lock_guard slock(s->mutex);
      s->closed = true;
      s->ring_locked(s);
    }
  }
  subscribers_.clear();
  count_.store(0, std::memory_order_relaxed);
}

void LogBroadcast::unsubscribe(const LogSubscription* subscription) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const std::weak_ptr<LogSubscription>& w) {
    // An expired entry is the one being destroyed (or another on its way).
    auto p = w.lock();
    return !p || p.get() == subscription;
  });
  // close() has already emptied the list and zeroed the count, so decrementing here would wrap it
  // below zero.
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

LogSubscription::~LogSubscription() {
  if (auto owner = owner_.lock()) owner->unsubscribe(this);
}

asio::awaitable<std::optional<LogEvent>> LogSubscription::next() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->lagged) co_return std::nullopt;
      if (!state_->queue.empty()) {
        LogEvent event = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return event;
      }
      if (state_->closed) co_return std::nullopt;
      // Cleared under the mutex after seeing the queue empty, so an event arriving before the wait
      // below posts a fresh ring. A leftover ring merely causes another pass through the loop.
      state_->ring_pending = false;
    }
    auto rung = co_await runtime::receive<bool>(state_->doorbell);
    if (!rung) co_return std::nullopt;  // cancelled
  }
}

}  // namespace skarn::app::api

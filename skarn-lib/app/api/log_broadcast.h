#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/log.h"

// The log events the controller streams to its clients: a log sink that
// hands every line to each current subscriber's bounded queue. Nothing is
// kept for later subscribers, and with nobody subscribed a line costs one
// relaxed load.
namespace skarn::app::api {

struct LogEvent {
  log::Level level = log::Level::Info;
  std::string payload;
};

// "trace", "debug", "info", "warning", "error", "silent".
std::string_view log_event_type(log::Level level);

class LogSubscription;

// Thread-safe: lines may come from any thread, subscribers may wait on any
// executor.
class LogBroadcast final : public log::Sink, public std::enable_shared_from_this<LogBroadcast> {
 public:
  // Events a subscriber may fall behind by before its subscription ends.
  static constexpr std::size_t kCapacity = 1024;

  // The process's broadcast, installed as a log sink on first use.
  static std::shared_ptr<LogBroadcast> shared();
  // A broadcast of its own, not installed (tests publish by hand).
  static std::shared_ptr<LogBroadcast> create(std::size_t capacity = kCapacity);

  void write(const log::Record& record) override;
  void publish(log::Level level, std::string_view text);

  // Sees every event published from now on; its waits complete on `executor`.
  std::shared_ptr<LogSubscription> subscribe(boost::asio::any_io_executor executor);
  std::size_t subscriber_count() const { return count_.load(std::memory_order_relaxed); }
  // The sending side is gone: every subscription ends once drained.
  void close();

  explicit LogBroadcast(std::size_t capacity) : capacity_(capacity) {}

 private:
  friend class LogSubscription;
  void unsubscribe(const LogSubscription* subscription);

  const std::size_t capacity_;
  std::atomic<std::size_t> count_{0};
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<LogSubscription>> subscribers_;
  bool closed_ = false;
};

// One subscriber's end; unsubscribes when destroyed.
class LogSubscription {
 public:
  ~LogSubscription();
  // The next event; none once the subscription fell behind by more than the
  // capacity (events were lost), or the broadcast was closed and everything
  // before that was received.
  boost::asio::awaitable<std::optional<LogEvent>> next();

  struct State;
  LogSubscription(std::weak_ptr<LogBroadcast> owner, std::shared_ptr<State> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}

 private:
  friend class LogBroadcast;
  std::weak_ptr<LogBroadcast> owner_;
  std::shared_ptr<State> state_;
};

}  // namespace skarn::app::api

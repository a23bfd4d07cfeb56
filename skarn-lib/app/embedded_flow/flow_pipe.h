#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::app::embedded_flow {

namespace asio = boost::asio;

// One direction of a flow between the host's threads and the engine: a
// bounded queue of values with an explicit end marker, so the reader sees
// every value queued before the writer finished. Safe from any thread.
//
// The writer waits for room (back-pressure) and learns when the reader has
// gone; the reader sees the end marker once, then end for good. A closed
// channel would drop values still queued, which is why the end travels as a
// marker and only the reader ever closes.
template <typename T>
class FlowPipe : public std::enable_shared_from_this<FlowPipe<T>> {
 public:
  FlowPipe(asio::any_io_executor executor, std::size_t capacity) : channel_(std::move(executor), capacity) {}

  // ---- writer side ----

  // Waits for a slot; false when the reader has gone (or the wait was
  // cancelled: the value is dropped with it).
  asio::awaitable<bool> send(T value) {
    std::optional<T> item(std::move(value));
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(item),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // Queues the end marker (waiting for a slot); false as for send.
  asio::awaitable<bool> finish() {
    std::optional<T> end;
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(end),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // The writer went away without finishing: the end marker is queued in a
  // task of its own, so the caller never waits.
  void finish_detached() {
    if (channel_.try_send(boost::system::error_code{}, std::optional<T>())) return;
    if (reader_gone()) return;
    auto self = this->shared_from_this();
    asio::co_spawn(channel_.get_executor(), [self]() -> asio::awaitable<void> { co_await self->finish(); },
                   asio::detached);
  }

  // ---- reader side ----

  // The next value; eof at the end marker (and on every later call),
  // operation_aborted when the wait was cancelled.
  struct Received {
    proxy::ErrorCode ec;
    std::optional<T> value;
  };
  asio::awaitable<Received> receive() {
    if (ended_) co_return Received{asio::error::eof, std::nullopt};
    auto [ec, value] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec && value) co_return Received{{}, std::move(value)};
    if (ec && is_abort(ec) && !reader_gone()) co_return Received{asio::error::operation_aborted, std::nullopt};
    ended_ = true;  // the end marker, or a reader that closed its own end
    co_return Received{asio::error::eof, std::nullopt};
  }
  // The reader is gone: waiting and later sends fail, queued values are dropped.
  void close_reader() {
    reader_gone_.store(true, std::memory_order_release);
    // A close alone leaves writers that wait on a full queue waiting.
    channel_.cancel();
    channel_.close();
  }

  bool reader_gone() const { return reader_gone_.load(std::memory_order_acquire); }

  // Bytes the writer queued that the reader's user has not taken yet, for
  // a writer that counts what it sends as it is delivered: the writer
  // counts them in before it queues them, the reader out as it hands them
  // on.
  void queue_bytes(std::size_t n) { undelivered_.fetch_add(n, std::memory_order_acq_rel); }
  void deliver_bytes(std::size_t n) { undelivered_.fetch_sub(n, std::memory_order_acq_rel); }
  std::size_t undelivered_bytes() const { return undelivered_.load(std::memory_order_acquire); }

 private:
  static bool is_abort(const proxy::ErrorCode& ec) {
    return ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted;
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> channel_;
  std::atomic<bool> reader_gone_{false};
  std::atomic<std::size_t> undelivered_{0};
  bool ended_ = false;  // reader side only
};

}  // namespace skarn::app::embedded_flow

#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <boost/system/error_code.hpp>
#include <utility>

// Bounded channels. Every queue between tasks of the engine has a fixed
// capacity: senders that must not wait use try_send and report "full";
// senders inside the loop may await space. A channel that is closed (its
// owner called close()) answers receivers with nothing.
namespace skarn::runtime {

namespace asio = boost::asio;

// Single-threaded: sender and receiver on the same loop.
template <typename T>
using Channel = asio::experimental::channel<void(boost::system::error_code, T)>;
// Senders on other threads (host threads calling into the engine).
template <typename T>
using ConcurrentChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// Non-blocking send; false when the channel is full or closed.
template <typename Ch, typename T>
bool try_send(Ch& channel, T&& value) {
  return channel.try_send(boost::system::error_code{}, std::forward<T>(value));
}

// Waits for the next value; none when the channel was closed or the wait was
// cancelled.
template <typename T, typename Ch>
asio::awaitable<std::optional<T>> receive(Ch& channel) {
  auto [ec, value] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<T>(std::move(value));
}

// Waits for space and sends; false when the channel was closed.
template <typename Ch, typename T>
asio::awaitable<bool> send(Ch& channel, T value) {
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(value),
                                          asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace skarn::runtime

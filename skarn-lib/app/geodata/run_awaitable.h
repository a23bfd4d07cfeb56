/*
 * Lets a plain function call a coroutine: the calling thread drives it until it ends, then gets
 * its value as an ordinary return or its exception as an ordinary throw.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

// Test support: runs one coroutine to completion on a fresh io_context.
namespace skarn::testing {

template <typename T>
T run_awaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  // Returns only when the context has no work left, so afterwards either out or failure is set.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_awaitable(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace skarn::testing

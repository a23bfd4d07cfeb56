#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Drives one awaitable to completion on an io_context from plain code: for
// tests, benchmarks and command-line tools, never inside the engine loop.
// Other tasks on the context run meanwhile; the call returns as soon as the
// awaitable has finished, even when they have not.
namespace skarn::runtime {

namespace asio = boost::asio;

template <typename T>
T sync_wait(asio::io_context& ioc, asio::awaitable<T> work) {
  std::exception_ptr failure;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one() != 0) {
    }
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    // Through a void coroutine, so T need not be default-constructible.
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
        [&](std::exception_ptr e) {
          failure = e;
          done = true;
        });
    ioc.restart();
    while (!done && ioc.run_one() != 0) {
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Runs `work` on an io_context of its own until the context has no work
// left: the awaitable and every task it started have ended. For tests whose
// code needs no loop of the caller's.
template <typename T>
T sync_wait(asio::awaitable<T> work) {
  asio::io_context ioc;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
        [&](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace skarn::runtime

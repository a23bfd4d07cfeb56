#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

// Blocking work (file system, name lookups through the C library, libssh's
// blocking calls, compression of big archives) never runs on the engine loop:
// the coroutine hops onto a small shared worker pool, runs the function, and
// hops back onto its own executor before it continues.
namespace skarn::runtime {

namespace asio = boost::asio;

// The process-wide pool for blocking work (a few threads, created on first use).
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result. An exception thrown by `fn` is rethrown in the caller
// after the hop back, so callers at a component boundary catch it there.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // co_spawn runs the body on the pool and completes back on the caller's
  // executor, carrying an exception across as well.
  co_return co_await asio::co_spawn(
      blocking_pool(),
      [fn = std::move(fn)]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          fn();
          co_return;
        } else {
          co_return fn();
        }
      },
      asio::use_awaitable);
}

}  // namespace skarn::runtime

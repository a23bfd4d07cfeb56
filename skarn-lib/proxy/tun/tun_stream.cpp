/*
 * Bridges a TCP stream whose try calls return at once to coroutines that can wait. The four
 * transfer operations share one loop: look at the cancelled flag, try the stream, and if it has no
 * answer yet wait for readiness, then ask whether the coroutine itself was cancelled before trying
 * again. cancel() acts through the same loop, by setting the flag and waking whoever waits.
 */
#include "skarn-lib/proxy/tun/tun_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

namespace skarn::proxy::tun {

namespace {

// An error without an I/O code has no errno to pass on, so it becomes broken_pipe.
ErrorCode to_error_code(const SkarnError& error) {
  if (auto code = error.io_code()) return ErrorCode(code.value(), boost::system::generic_category());
  return asio::error::broken_pipe;
}

// Whether the awaiting coroutine was cancelled (asio per-operation
// cancellation from a race around the relay).
asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<IoResult> TunStream::read_some(asio::mutable_buffer buffer) {
  std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
  // A count of 0 from the stream is taken as end of file below, so an empty buffer has to return
  // before it gets there.
  if (out.empty()) co_return IoResult{};
  for (;;) {
    if (cancelled_) co_return IoResult{asio::error::operation_aborted, 0};
    if (auto r = stream_.try_read(out)) {
      if (!*r) co_return IoResult{to_error_code(r->error()), 0};
      if (**r == 0) co_return IoResult{asio::error::eof, 0};
      co_return IoResult{{}, **r};
    }
    co_await stream_.wait_readable();
    // The wait can also end because the coroutine was cancelled, with nothing to read; without
    // this check the loop would just wait again.
    const bool stopped = co_await aborted();
    if (stopped) co_return IoResult{asio::error::operation_aborted, 0};
  }
}

asio::awaitable<IoResult> TunStream::write_some(asio::const_buffer buffer) {
  std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(buffer.data()), buffer.size());
  for (;;) {
    if (cancelled_) co_return IoResult{asio::error::operation_aborted, 0};
    if (in.empty()) {
      // Only reports a closed write half.
      auto r = stream_.try_write(in);
      // No answer from the stream counts as success here, so an empty write never waits.
      if (r && !*r) co_return IoResult{asio::error::broken_pipe, 0};
      co_return IoResult{};
    }
    if (auto r = stream_.try_write(in)) {
      if (!*r) co_return IoResult{asio::error::broken_pipe, 0};
      co_return IoResult{{}, **r};
    }
    co_await stream_.wait_writable();
    const bool stopped = co_await aborted();
    if (stopped) co_return IoResult{asio::error::operation_aborted, 0};
  }
}

asio::awaitable<LentRuns> TunStream::read_lent(std::span<std::span<const std::uint8_t>> runs) {
  // Unlike in read_some(), asking for nothing is an error.
  if (runs.empty()) co_return LentRuns{asio::error::invalid_argument, 0};
  for (;;) {
    if (cancelled_) co_return LentRuns{asio::error::operation_aborted, 0};
    if (auto r = stream_.try_read_lent(runs)) {
      if (!*r) co_return LentRuns{to_error_code(r->error()), 0};
      if (**r == 0) co_return LentRuns{asio::error::eof, 0};
      co_return LentRuns{{}, **r};
    }
    co_await stream_.wait_readable();
    const bool stopped = co_await aborted();
    if (stopped) co_return LentRuns{asio::error::operation_aborted, 0};
  }
}

asio::awaitable<LentBytes<std::uint8_t>> TunStream::write_lent() {
  for (;;) {
    if (cancelled_) co_return LentBytes<std::uint8_t>{asio::error::operation_aborted, {}};
    if (auto r = stream_.try_write_lent()) {
      if (!*r) co_return LentBytes<std::uint8_t>{asio::error::broken_pipe, {}};
      co_return LentBytes<std::uint8_t>{{}, **r};
    }
    co_await stream_.wait_writable();
    const bool stopped = co_await aborted();
    if (stopped) co_return LentBytes<std::uint8_t>{asio::error::operation_aborted, {}};
  }
}

asio::awaitable<ErrorCode> TunStream::shutdown() {
  auto r = stream_.shutdown();
  if (!r) co_return to_error_code(r.error());
  co_return ErrorCode{};
}

void TunStream::cancel() {
  // Set before the wake, so that a woken operation finds it at the top of its loop and ends
  // instead of waiting again.
  cancelled_ = true;
  stream_.wake_waiters();
}

}  // namespace skarn::proxy::tun

/*
 * Moves bytes over two kernel pipes and supplies the system calls that splice_some is built on.
 * When splice_once reports EAGAIN, look() tells which descriptor to wait for before the next try.
 * The write end doubles as the shutdown flag: write_some, cancel and unsent test is_open() before
 * they use it.
 */
#include "skarn-lib/proxy/pipe_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace skarn::proxy {

asio::awaitable<IoResult> PipeStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await read_end_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> PipeStream::write_some(asio::const_buffer buffer) {
  if (!write_end_.is_open()) co_return IoResult{asio::error::broken_pipe, 0};
  auto [ec, n] = co_await write_end_.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

asio::awaitable<ErrorCode> PipeStream::shutdown() {
  ErrorCode ec;
  write_end_.close(ec);
  co_return ec;
}

void PipeStream::cancel() {
  ErrorCode ec;
  read_end_.cancel(ec);
  if (write_end_.is_open()) write_end_.cancel(ec);
}

std::size_t PipeStream::unsent() {
  if (!write_end_.is_open()) return 0;
  int held = 0;
  // On Linux, FIONREAD on a pipe gives the bytes it holds; a failed call counts as nothing unsent.
  if (::ioctl(write_end_.native_handle(), FIONREAD, &held) != 0 || held <= 0) return 0;
  return static_cast<std::size_t>(held);
}

void ignore_sigpipe_at_default() {
  // The static's initialiser runs once even when threads race here; later calls skip it.
  static const bool done = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

namespace splice_detail {

// With data waiting and a full sink the result is {true, false}, so splice_some waits on the sink.
Readiness look(int from, int to) {
  pollfd sides[2] = {{from, POLLIN, 0}, {to, POLLOUT, 0}};
  (void)::poll(sides, 2, 0);
  // An end or a failure is ready too: the next splice reports it.
  const short failed = POLLHUP | POLLERR | POLLNVAL;
  return Readiness{(sides[0].revents & (POLLIN | failed)) != 0, (sides[1].revents & (POLLOUT | failed)) != 0};
}

long splice_once(int from, int to, std::size_t most) {
  for (;;) {
    const ssize_t n = ::splice(from, nullptr, to, nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    // Only EINTR is retried; EAGAIN goes back in errno, which the caller must read before another
    // system call changes it.
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

}  // namespace splice_detail

}  // namespace skarn::proxy

/*
 * Wraps a TCP socket as a stream that reports failures as codes instead of exceptions, and asks
 * the Linux kernel how much written data is still outstanding.
 */
#include "skarn-lib/proxy/socket_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <limits>

namespace skarn::proxy {

asio::awaitable<IoResult> SocketStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> SocketStream::write_some(asio::const_buffer buffer) {
  auto [ec, n] = co_await socket_.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> SocketStream::write_some_vectored(std::span<const asio::const_buffer> buffers) {
  // One gathered write may take fewer bytes than the buffers hold, so the caller must resume from
  // `n`, possibly mid-buffer.
  auto [ec, n] = co_await socket_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

std::size_t SocketStream::unsent() {
  if (!socket_.is_open()) return 0;
  const int fd = socket_.native_handle();
  int queued = 0;
  // SIOCOUTQ counts bytes not yet acknowledged, sent or not. A failed query reads as nothing
  // outstanding.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
  // Bytes still unacknowledged on a closed connection (the peer reset it)
  // never arrive.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE) {
    // A reset with 500 bytes queued gives the maximum, not 500; adding to this value would
    // overflow.
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(queued);
}

asio::awaitable<ErrorCode> SocketStream::shutdown() {
  ErrorCode ec;
  // Closes the sending side only; reads can continue.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void SocketStream::cancel() {
  ErrorCode ec;
  socket_.cancel(ec);
}

}  // namespace skarn::proxy

#include "skarn-lib/proxy/socket_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  auto [ec, n] = co_await socket_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

asio::awaitable<ErrorCode> SocketStream::shutdown() {
  ErrorCode ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void SocketStream::cancel() {
  ErrorCode ec;
  socket_.cancel(ec);
}

}  // namespace skarn::proxy

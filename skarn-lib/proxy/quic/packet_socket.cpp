#include "skarn-lib/proxy/quic/packet_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarn::proxy::quic {

UdpPacketSocket::UdpPacketSocket(Udp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ignored;
  socket_.non_blocking(true, ignored);
}

Result<std::shared_ptr<UdpPacketSocket>> UdpPacketSocket::bind(
    const asio::any_io_executor& executor, const Udp::endpoint& local) {
  Udp::socket socket(executor);
  ErrorCode ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return SkarnError::io(ec);
  // Room for a burst of a fast connection; the kernel caps it at its limit.
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  return std::make_shared<UdpPacketSocket>(std::move(socket));
}

ErrorCode UdpPacketSocket::try_send(std::span<const uint8_t> datagram, const Udp::endpoint& to) {
  ErrorCode ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec;
}

asio::awaitable<ErrorCode> UdpPacketSocket::wait_writable() {
  auto [ec] = co_await socket_.async_wait(Udp::socket::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<IoResult> UdpPacketSocket::receive(asio::mutable_buffer buffer,
                                                   Udp::endpoint& from) {
  // Drain what is queued without a trip through the reactor.
  ErrorCode ec;
  std::size_t n = socket_.receive_from(buffer, from, 0, ec);
  if (!ec) co_return IoResult{{}, n};
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return IoResult{ec, 0};
  auto [wec, wn] = co_await socket_.async_receive_from(buffer, from,
                                                       asio::as_tuple(asio::use_awaitable));
  co_return IoResult{wec, wn};
}

Udp::endpoint UdpPacketSocket::local_endpoint() const {
  ErrorCode ec;
  return socket_.local_endpoint(ec);
}

void UdpPacketSocket::close() {
  ErrorCode ignored;
  socket_.close(ignored);
}

}  // namespace skarn::proxy::quic

#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy {

// A ProxyStream over a connected TCP socket: what DIRECT, the listeners and
// the protocols' server connections start from.
class SocketStream final : public ProxyStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  // One gathered send of as many of the buffers as the socket takes.
  asio::awaitable<IoResult> write_some_vectored(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;
  // The kernel's send queue: bytes not yet acknowledged by the peer; all
  // (the largest count) once the peer reset the connection.
  std::size_t unsent() override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace skarn::proxy

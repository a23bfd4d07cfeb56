#pragma once

#include <boost/asio/ip/udp.hpp>

#include "skarn-lib/proxy/proxy_datagram.h"

namespace skarn::proxy {

// A ProxyDatagram over an unconnected UDP socket. Destinations must be IP
// addresses (resolving domains is the owner's job): a domain fails with
// invalid argument.
class SocketDatagram final : public ProxyDatagram {
 public:
  explicit SocketDatagram(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override;
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override;
  void cancel() override;

  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace skarn::proxy

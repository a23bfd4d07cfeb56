#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy::quic {

namespace asio = boost::asio;
using Udp = asio::ip::udp;

// The datagram socket under a QUIC endpoint. The application owns it, so a
// wrapper (obfuscation, port hopping) can change what reaches the wire
// while QUIC sees one plain socket. Operations run on the endpoint's
// executor; one receiver at a time.
class PacketSocket {
 public:
  virtual ~PacketSocket() = default;

  // Sends one datagram without waiting. asio::error::would_block when the
  // kernel's buffer is full: wait_writable() and try again.
  virtual ErrorCode try_send(std::span<const uint8_t> datagram, const Udp::endpoint& to) = 0;
  virtual asio::awaitable<ErrorCode> wait_writable() = 0;
  // Receives one datagram (n is its length, truncated to the buffer).
  virtual asio::awaitable<IoResult> receive(asio::mutable_buffer buffer, Udp::endpoint& from) = 0;
  virtual Udp::endpoint local_endpoint() const = 0;
  // Ends pending operations with operation_aborted and releases the socket.
  virtual void close() = 0;
};

using PacketSocketPtr = std::shared_ptr<PacketSocket>;

// A plain UDP socket.
class UdpPacketSocket final : public PacketSocket {
 public:
  explicit UdpPacketSocket(Udp::socket socket);

  // Binds `local` (port 0: an ephemeral port).
  static Result<std::shared_ptr<UdpPacketSocket>> bind(const asio::any_io_executor& executor,
                                                       const Udp::endpoint& local);

  ErrorCode try_send(std::span<const uint8_t> datagram, const Udp::endpoint& to) override;
  asio::awaitable<ErrorCode> wait_writable() override;
  asio::awaitable<IoResult> receive(asio::mutable_buffer buffer, Udp::endpoint& from) override;
  Udp::endpoint local_endpoint() const override;
  void close() override;

 private:
  Udp::socket socket_;
};

}  // namespace skarn::proxy::quic

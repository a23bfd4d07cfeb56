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
#include "skarn-lib/proxy/quic/receive_batch.h"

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
  // Sends a run of datagrams to one peer without waiting: laid end to end
  // in `run`, each `segment` bytes long but the last, which may be shorter.
  // `sent` is how many of them left; would_block as for try_send, with the
  // rest still to send. This one sends them one by one; a plain socket
  // hands the run to the kernel whole (UDP GSO) or in one sendmmsg.
  virtual ErrorCode try_send_run(std::span<const uint8_t> run, std::size_t segment, const Udp::endpoint& to,
                                 std::size_t& sent);
  virtual asio::awaitable<ErrorCode> wait_writable() = 0;
  // Receives one datagram (n is its length, truncated to the buffer).
  virtual asio::awaitable<IoResult> receive(asio::mutable_buffer buffer, Udp::endpoint& from) = 0;
  // Receives at least one datagram into `batch`, and what else is queued
  // where the socket can take several at once (this one takes one).
  virtual asio::awaitable<ErrorCode> receive_batch(ReceiveBatch& batch);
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
  ErrorCode try_send_run(std::span<const uint8_t> run, std::size_t segment, const Udp::endpoint& to,
                         std::size_t& sent) override;
  asio::awaitable<ErrorCode> wait_writable() override;
  asio::awaitable<IoResult> receive(asio::mutable_buffer buffer, Udp::endpoint& from) override;
  asio::awaitable<ErrorCode> receive_batch(ReceiveBatch& batch) override;
  Udp::endpoint local_endpoint() const override;
  void close() override;

  // Whether runs still go to the kernel whole: off once the kernel refused
  // a segmented send (no checksum offload on the route, SO_NO_CHECK, an
  // old kernel), after which runs go out in sendmmsg batches.
  bool segments_in_kernel() const { return gso_; }
  bool coalesces_received() const { return gro_; }

 private:
  Udp::socket socket_;
  bool gso_ = false;
  bool gro_ = false;
  bool gro_tried_ = false;
  // What receive() still has to hand out of the last train.
  std::unique_ptr<ReceiveBatch> held_;
  std::size_t held_next_ = 0;
};

}  // namespace skarn::proxy::quic

#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/proxy/hysteria2/port_hopping.h"
#include "skarn-lib/proxy/hysteria2/salamander.h"
#include "skarn-lib/proxy/quic/packet_socket.h"

// The datagram sockets a Hysteria2 QUIC endpoint may run over instead of a
// plain UDP socket.
namespace skarn::proxy::hysteria2 {

using quic::PacketSocket;
using quic::PacketSocketPtr;
using quic::Udp;

// Scrambles every datagram with Salamander on the way out and unscrambles
// on the way in; datagrams of 8 bytes or fewer are dropped.
class SalamanderSocket final : public PacketSocket {
 public:
  SalamanderSocket(PacketSocketPtr inner, std::string password)
      : inner_(std::move(inner)), salamander_(std::move(password)) {}

  ErrorCode try_send(std::span<const uint8_t> datagram, const Udp::endpoint& to) override;
  // Each datagram of the run gets its own salt: the scrambled run is one of
  // segments a salt longer, which the inner socket sends as a run again.
  ErrorCode try_send_run(std::span<const uint8_t> run, std::size_t segment, const Udp::endpoint& to,
                         std::size_t& sent) override;
  asio::awaitable<ErrorCode> wait_writable() override { return inner_->wait_writable(); }
  asio::awaitable<IoResult> receive(asio::mutable_buffer buffer, Udp::endpoint& from) override;
  asio::awaitable<ErrorCode> receive_batch(quic::ReceiveBatch& batch) override;
  Udp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
  void close() override { inner_->close(); }

 private:
  PacketSocketPtr inner_;
  Salamander salamander_;
  std::vector<uint8_t> scrambled_;
  // What the inner socket received and receive_batch has not unscrambled yet.
  quic::ReceiveBatch received_;
  std::size_t received_next_ = 0;
};

// Sends to a server port drawn afresh every hop interval, each time from a
// new local socket; the socket before the last hop keeps receiving for a
// grace period. Every datagram is reported as coming from the one server
// port the connection was opened to.
class UdpHop final : public PacketSocket, public std::enable_shared_from_this<UdpHop> {
 public:
  static Result<std::shared_ptr<UdpHop>> create(const asio::any_io_executor& executor,
                                                PortHopping ports, uint16_t reported_port,
                                                const Udp::endpoint& server,
                                                std::chrono::milliseconds interval);
  ~UdpHop() override;

  ErrorCode try_send(std::span<const uint8_t> datagram, const Udp::endpoint& to) override;
  asio::awaitable<ErrorCode> wait_writable() override;
  asio::awaitable<IoResult> receive(asio::mutable_buffer buffer, Udp::endpoint& from) override;
  Udp::endpoint local_endpoint() const override;
  void close() override;

  // The server port the current socket sends to.
  uint16_t current_port() const { return port_; }
  std::size_t hops() const { return hops_; }

 private:
  UdpHop(const asio::any_io_executor& executor, PortHopping ports, uint16_t reported_port,
         std::chrono::milliseconds interval);
  Result<std::shared_ptr<quic::UdpPacketSocket>> bind_socket();
  void hop_if_due();
  void start_reader(std::shared_ptr<quic::UdpPacketSocket> socket);
  asio::awaitable<void> read_into_queue(std::weak_ptr<UdpHop> weak,
                                        std::shared_ptr<quic::UdpPacketSocket> socket);

  asio::any_io_executor executor_;
  PortHopping ports_;
  uint16_t reported_port_;
  std::chrono::milliseconds interval_;
  Udp server_protocol_ = Udp::v4();
  std::shared_ptr<quic::UdpPacketSocket> current_;
  std::shared_ptr<quic::UdpPacketSocket> previous_;
  std::chrono::steady_clock::time_point last_hop_;
  uint16_t port_;
  std::size_t hops_ = 0;
  std::deque<std::pair<std::vector<uint8_t>, Udp::endpoint>> queue_;
  asio::steady_timer signal_;
  bool closed_ = false;
};

}  // namespace skarn::proxy::hysteria2

#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/socket_datagram.h"

// The tunnel's own UDP socket when it reaches its endpoint directly: bursts
// of datagrams move with one system call each way (recvmmsg, sendmmsg)
// instead of one call, one wake-up and one trip through the loop per
// packet. The plain datagram operations work as well, one packet at a time.
namespace skarn::proxy::wireguard {

class UdpPeerSocket final : public ProxyDatagram {
 public:
  // One received datagram: its bytes in the slot's buffer and its source.
  struct Slot {
    std::vector<uint8_t> data;
    size_t size = 0;
    asio::ip::udp::endpoint from;
  };

  explicit UdpPeerSocket(asio::ip::udp::socket socket) : plain_(std::move(socket)) {}

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override;
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override;
  void cancel() override;

  // Waits for the socket to be readable and fills as many slots as there
  // are datagrams waiting (at least one). A datagram longer than its slot
  // is dropped. n is the number of slots filled.
  asio::awaitable<IoResult> receive_batch(std::span<Slot> slots);
  // Sends every message to `to`, waiting for room as often as needed. A
  // message the kernel refuses is dropped and the rest still go; the first
  // such error is returned. A failed wait ends it (n: messages handled).
  asio::awaitable<IoResult> send_batch(std::span<const std::span<const uint8_t>> messages,
                                       const asio::ip::udp::endpoint& to);

 private:
  asio::ip::udp::socket& socket() { return plain_.socket(); }

  SocketDatagram plain_;  // the one-at-a-time operations
};

}  // namespace skarn::proxy::wireguard

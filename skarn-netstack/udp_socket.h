#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-netstack/packet/address.h"

namespace skarn::netstack {

struct StackChannels;
using packet::SocketAddr;

// One UDP datagram with its endpoints, both of one family.
struct StackDatagram {
  std::vector<uint8_t> data;
  SocketAddr src_addr;
  SocketAddr dst_addr;
};

// The send half; copies share one handle, and the stack's output ends only
// when every copy is gone.
class UdpSender {
 public:
  // Builds the IP packet and offers it without waiting: a full outbound
  // queue drops it silently (success); a closed one fails.
  Result<void> send(const StackDatagram& datagram) const;

 private:
  friend class UdpSocket;
  struct Half;
  explicit UdpSender(std::shared_ptr<Half> half) : half_(std::move(half)) {}
  std::shared_ptr<Half> half_;
};

// Every UDP packet of the tunnel as datagrams, and datagrams back as UDP
// packets (hop limit 20, don't-fragment).
class UdpSocket {
 public:
  explicit UdpSocket(std::shared_ptr<StackChannels> channels);
  ~UdpSocket();

  // The next well-formed datagram; nullopt once the stack front end is gone.
  boost::asio::awaitable<std::optional<StackDatagram>> recv();
  std::optional<StackDatagram> try_recv();
  Result<void> send(const StackDatagram& datagram) const { return sender_.send(datagram); }
  UdpSender sender() const { return sender_; }

 private:
  std::shared_ptr<StackChannels> channels_;
  UdpSender sender_;
};

}  // namespace skarn::netstack

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-netstack/packet/address.h"
#include "skarn-netstack/packet/packet_buffer.h"

namespace skarn::netstack::tcp {
class Interface;
class SocketSet;
class UdpSet;
}  // namespace skarn::netstack::tcp

// The WireGuard outbound's own IP host: a user-space TCP/IP stack with the
// addresses the peer assigned, one TCP or UDP socket per session, and the
// local port pools those sockets take their source ports from.
namespace skarn::proxy::wireguard {

using netstack::packet::IpAddr;
using NetSocketAddr = netstack::packet::SocketAddr;

// Source ports 1025 to 59999 in a shuffled first-in first-out order: a port
// given back is handed out again only after every other free one.
class VirtualPortPool {
 public:
  static constexpr uint16_t kFirst = 1025;
  static constexpr uint16_t kLast = 59999;
  VirtualPortPool();
  // Fails with "virtual port pool is exhausted".
  Result<uint16_t> take();
  void give_back(uint16_t port) { ports_.push_back(port); }
  size_t available() const { return ports_.size(); }

 private:
  std::deque<uint16_t> ports_;
};

struct DeviceConfig {
  IpAddr ipv4;
  std::optional<IpAddr> ipv6;
  size_t mtu = 1420;
  // Servers (port 53) that domain destinations are looked up with through
  // the tunnel; empty to use the engine resolver.
  std::vector<NetSocketAddr> dns_servers;
};

struct TcpPipe;
struct UdpPipe;

// Everything of the device runs on its strand; the socket objects handed
// to sessions may be used from any thread.
class WireguardDevice : public std::enable_shared_from_this<WireguardDevice> {
 public:
  // Hands one IP packet to the tunnel, which seals it at once; false when
  // the tunnel cannot take it.
  using Emit = std::function<bool(std::span<const uint8_t>)>;
  // Each socket's receive and send buffer. The receive buffer is the most a
  // peer may send unacknowledged, so it caps one connection at this much per
  // round trip: 64 KiB held a download to about 30 MiB/s once a busy machine
  // stretched the round trip to 2 ms.
  static constexpr size_t kSocketBuffer = 256 << 10;
  // Received bytes the device hands towards a session ahead of its reads.
  // Beyond them the bytes stay in the socket, whose window then shrinks and
  // closes: a session that reads slowly holds the sender back instead of
  // having its whole download taken into the engine's memory.
  static constexpr size_t kStreamBytesAhead = 256 << 10;

  WireguardDevice(boost::asio::strand<boost::asio::any_io_executor> strand, DeviceConfig config, Emit emit);
  ~WireguardDevice();

  const DeviceConfig& config() const { return config_; }
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

  // A TCP connection from the device's address to `destination`; the SYN
  // leaves at once. Failures of the socket (no IPv6 address, no free port)
  // show up on its first read or write.
  ProxyStreamPtr open_tcp(const NetSocketAddr& destination);
  // How a datagram's domain destination becomes an address (through the
  // tunnel or with the engine resolver); none drops the datagram.
  using Lookup = std::function<boost::asio::awaitable<std::optional<boost::asio::ip::address>>(std::string)>;
  // A UDP socket; bound on its first datagram.
  ProxyDatagramPtr open_udp(Lookup lookup);

  // A decrypted TCP or UDP packet from the tunnel (on the strand); best
  // in a buffer from packet_buffer(), which the device then reuses.
  void input(std::vector<uint8_t>&& packet);
  // A buffer of `size` bytes for a packet towards input(), and the way
  // back for one that was not handed over (on the strand).
  std::vector<uint8_t> packet_buffer(size_t size) { return pool_.get(size); }
  void recycle(std::vector<uint8_t>&& packet) { pool_.put(std::move(packet)); }
  // The device loop; ends when stop() is called.
  boost::asio::awaitable<void> run();
  // Ends the loop and fails every socket (from any thread).
  void stop();
  // Makes the loop run a pass soon (from any thread).
  void notify();

  size_t socket_count() const { return socket_count_.load(); }

 private:
  struct TcpEntry;
  struct UdpEntry;
  struct PacketDevice;
  void pass();
  void register_pending();
  // Received bytes and the end of stream towards the session.
  void deliver_tcp(TcpEntry& e);
  // deliver_tcp, then the session's bytes and its close into the socket.
  void serve_tcp(TcpEntry& e);
  void serve_udp(UdpEntry& e);
  uint64_t now_us() const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  DeviceConfig config_;
  Emit emit_;
  boost::asio::steady_timer timer_;
  std::unique_ptr<netstack::tcp::Interface> iface_;
  std::unique_ptr<netstack::tcp::SocketSet> sockets_;
  std::unique_ptr<netstack::tcp::UdpSet> udp_;
  std::unique_ptr<PacketDevice> link_;
  std::deque<std::vector<uint8_t>> inbound_;
  netstack::PacketPool pool_;
  VirtualPortPool tcp_ports_, udp_ports_;
  std::vector<std::unique_ptr<TcpEntry>> tcp_;
  std::vector<std::unique_ptr<UdpEntry>> udp_entries_;

  // Registrations from sessions, taken by the loop.
  std::mutex pending_mutex_;
  std::vector<std::pair<std::shared_ptr<TcpPipe>, NetSocketAddr>> pending_tcp_;
  std::vector<std::shared_ptr<UdpPipe>> pending_udp_;

  std::atomic<bool> notify_posted_{false};
  bool woken_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> socket_count_{0};
};

using WireguardDevicePtr = std::shared_ptr<WireguardDevice>;

}  // namespace skarn::proxy::wireguard

#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/dns/message.h"

// DNS peers for the upstream-client tests and benchmarks.
namespace skarn::dns::testing {

using proxy::testing::ChildProcess;
using proxy::testing::TempDir;

// unbound answering "a.skarn.test A 10.9.8.7" over DoT and DoH (HTTP/2,
// path /dns-query) on 127.0.0.1, with a certificate for "dns.skarn.test"
// issued by a CA of its own. `ca_file` holds that CA's PEM.
struct Unbound {
  TempDir dir;
  std::uint16_t dot_port = 0;
  std::uint16_t doh_port = 0;
  std::string ca_file;
  ChildProcess process;
  static std::optional<Unbound> start();
};

// A UDP nameserver (python3-dnspython) that answers every query with a TXT
// record telling the client subnet it carried: "192.168.1.0/24/0", or
// "none".
struct EcsRecorder {
  TempDir dir;
  std::uint16_t port = 0;
  ChildProcess process;
  static std::optional<EcsRecorder> start();
};

// A DNS-over-HTTPS server speaking HTTP/1.1 only (python3-dnspython over
// the standard library's HTTP server), with `unbound`'s certificate. It
// answers with a TXT record "<method> <path> <content-type>" of the
// request it got.
struct Http1Doh {
  TempDir dir;
  std::uint16_t port = 0;
  ChildProcess process;
  static std::optional<Http1Doh> start(const Unbound& certificates);
};

// A DNS-over-TCP server on the test's own loop: answers every A query with
// 10.0.0.1 after `delay_ms`, or never when `silent`; counts connections and
// queries.
class TcpResponder {
 public:
  static std::shared_ptr<TcpResponder> start(boost::asio::any_io_executor ex, std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int queries() const { return queries_; }
  // The address each connection came from, in order.
  const std::vector<std::string>& peers() const { return peers_; }
  int delay_ms = 0;
  bool silent = false;
  // Closes each connection after this many answers (0: never), as a
  // server closing idle connections does.
  int close_after = 0;
  void close();

 private:
  explicit TcpResponder(boost::asio::any_io_executor ex) : acceptor_(ex) {}
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  int connections_ = 0;
  int queries_ = 0;
  std::vector<std::string> peers_;
};

// A plain UDP nameserver on the test's own loop: answers every query with
// 10.0.0.1 after `delay_ms` (each query on its own, so a slow server still
// answers them all), or reads and drops them when `silent`; counts the
// datagrams it got.
class UdpResponder : public std::enable_shared_from_this<UdpResponder> {
 public:
  static std::shared_ptr<UdpResponder> start(boost::asio::any_io_executor ex, std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  int queries() const { return queries_; }
  int answered() const { return answered_; }
  int delay_ms = 0;
  bool silent = false;
  void close();

 private:
  explicit UdpResponder(boost::asio::any_io_executor ex) : socket_(ex) {}
  boost::asio::awaitable<void> receive_loop();
  boost::asio::awaitable<void> answer(std::vector<std::uint8_t> query, boost::asio::ip::udp::endpoint peer);
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  int queries_ = 0;
  int answered_ = 0;
};

}  // namespace skarn::dns::testing

#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/proxy/transport/tls13/jls.h"

// A ShadowQUIC server for the outbound's tests, on the engine's QUIC layer
// with the own TLS 1.3 server engine and a thread of its own. It takes
// clients that prove a user's JLS secrets (with the expected server name),
// relays TCP connects and UDP associations (datagrams or unidirectional
// streams, answered the same way), resumes with its own tickets and takes
// 0-RTT. Any other client is not answered: its datagrams, the first ones
// included, go unchanged to the upstream UDP service, and the upstream's
// answers back to it, as the camouflage site would serve it.
namespace skarn::proxy::shadowquic::testing {

class ShadowQuicTestServer {
 public:
  struct Options {
    // password = JLS password, iv = the username.
    std::vector<transport::tls13::JlsSecrets> users;
    std::optional<std::string> server_name;
    boost::asio::ip::udp::endpoint upstream;
    bool zero_rtt = true;
    std::vector<std::string> alpn{"h3"};
    // A refused client's relay goes after this long without a datagram
    // either way.
    std::chrono::milliseconds forward_idle{120000};
  };

  // Listens on 127.0.0.1 at a free port; none when it cannot.
  static std::unique_ptr<ShadowQuicTestServer> start(Options options);
  ~ShadowQuicTestServer();

  uint16_t port() const { return port_; }

  struct Seen {
    int connections = 0;
    int resumed = 0;
    int early_data = 0;
    std::vector<std::string> users;
    std::vector<std::string> connects;
    std::vector<uint8_t> associations;  // their commands
    int udp_packets = 0;
    int refused = 0;
    int forwarded = 0;  // datagrams sent to the upstream
    int forwards_expired = 0;
    int rebound = 0;  // relays started for a short-header packet from a new address
  };
  Seen seen() const;
  // Polls until `ready` holds for what the server saw.
  bool wait_for(const std::function<bool(const Seen&)>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  ShadowQuicTestServer() = default;
  boost::asio::io_context ioc_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace skarn::proxy::shadowquic::testing

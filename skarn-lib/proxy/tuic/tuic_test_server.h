#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/common/encoding/uuid.h"

// A TUIC v5 server for the outbound's tests, on the engine's QUIC layer and
// a thread of its own: it checks each Authenticate against the token its
// own end of the TLS session exports, relays Connect streams over TCP and
// Packet commands (datagrams or unidirectional streams, answered the same
// way) over UDP, and records what it saw.
namespace skarn::proxy::tuic::testing {

struct TuicSeenFragment {
  uint16_t association = 0;
  uint16_t packet_id = 0;
  uint8_t total = 0;
  uint8_t id = 0;
  std::size_t size = 0;
  bool datagram = false;  // else a unidirectional stream
};

class TuicTestServer {
 public:
  struct Options {
    encoding::Uuid uuid;
    std::string password;
    // Replies are split for carriers of at most this many bytes.
    std::size_t reply_limit = 1200;
    bool datagrams = true;  // take QUIC datagrams at all
  };

  // Listens on 127.0.0.1 at a free port.
  static std::unique_ptr<TuicTestServer> start(Options options);
  ~TuicTestServer();

  uint16_t port() const { return port_; }

  struct Seen {
    int authenticated = 0;
    int refused = 0;
    int heartbeats = 0;
    int connections = 0;
    std::vector<uint16_t> dissociated;
    std::vector<std::string> connects;
    std::vector<TuicSeenFragment> fragments;
    std::vector<std::chrono::steady_clock::time_point> heartbeat_times;
  };
  Seen seen() const;
  // Polls until `ready` holds for what the server saw (every 2 ms, at most `limit`).
  bool wait_for(const std::function<bool(const Seen&)>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  TuicTestServer() = default;
  boost::asio::io_context ioc_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace skarn::proxy::tuic::testing

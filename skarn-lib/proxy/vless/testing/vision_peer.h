#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct ssl_st;

// The server side of VLESS with the Vision flow over a REALITY session of
// the test RealityServer: reads the request, connects to its destination on
// 127.0.0.1, and relays. Client frames are unframed until the client's
// command 2, then its bytes are read raw from the socket. Toward the client
// the peer frames until the destination has shown a TLS 1.3 ServerHello
// and sent its first application-data record; then it sends an empty
// command-2 frame and writes the rest raw on the socket, bypassing the
// REALITY session.
namespace skarn::proxy::vless::testing {

struct VisionPeerLog {
  std::mutex mutex;
  // What was read raw from the client, and written raw to it, after each
  // direction's switch.
  std::vector<std::uint8_t> raw_up;
  std::vector<std::uint8_t> raw_down;
  int connections = 0;
};

// A serve function for RealityServer::Options::serve.
std::function<void(ssl_st*, int)> vision_peer(std::shared_ptr<VisionPeerLog> log);

}  // namespace skarn::proxy::vless::testing

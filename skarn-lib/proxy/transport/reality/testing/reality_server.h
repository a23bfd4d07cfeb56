#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "skarn-lib/proxy/testing/thread_per_connection_server.h"

struct ssl_st;

// A REALITY server for tests, on OpenSSL, blocking, one thread per
// connection. It reads the ClientHello before OpenSSL does, derives the
// authentication key with its X25519 private key, opens the session id and
// checks its version, time and short id. An authenticated client gets a
// TLS 1.3 session with an Ed25519 certificate whose last 64 bytes are the
// keyed digest of its key, and then `serve`; any other client is relayed
// byte for byte to the camouflage server at `fallback_port`.
namespace skarn::proxy::transport::testing {

class RealityServer {
 public:
  struct Options {
    std::array<uint8_t, 32> private_key{};
    std::vector<std::vector<uint8_t>> short_ids;
    std::uint16_t fallback_port = 0;  // 0: close unauthenticated connections
    long max_time_difference_s = 60;
    // Runs on the connection's thread once the handshake is done; `fd` is
    // the socket under `ssl`.
    std::function<void(ssl_st* ssl, int fd)> serve;
  };

  static std::unique_ptr<RealityServer> start(Options options);
  ~RealityServer();

  std::uint16_t port() const { return server_->port(); }
  const std::array<uint8_t, 32>& public_key() const { return public_key_; }
  int authenticated() const { return authenticated_.load(); }
  int relayed() const { return relayed_.load(); }

  // A fresh X25519 private key.
  static std::array<uint8_t, 32> generate_private_key();

 private:
  explicit RealityServer(Options options) : options_(std::move(options)) {}
  void handle(int fd);

  Options options_;
  std::array<uint8_t, 32> public_key_{};
  std::atomic<int> authenticated_{0};
  std::atomic<int> relayed_{0};
  // Last, so it goes first: its threads call handle().
  std::unique_ptr<proxy::testing::ThreadPerConnectionServer> server_;
};

// Echoes what the client sends until it closes.
void serve_echo(ssl_st* ssl, int fd);

}  // namespace skarn::proxy::transport::testing

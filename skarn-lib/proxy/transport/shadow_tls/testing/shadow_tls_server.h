#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/proxy/testing/thread_per_connection_server.h"

// A ShadowTLS v3 server for tests, blocking, one thread per connection. It
// checks the ClientHello's tag (a client without it is relayed untouched
// to the handshake server), relays the handshake to the handshake server
// while it tags and masks that server's application-data records, and
// once the client's first tagged record arrives, carries the payload of
// tagged records to and from the data server.
namespace skarn::proxy::transport::testing {

class ShadowTlsServer {
 public:
  struct Options {
    std::string password;
    std::uint16_t handshake_port = 0;
    std::uint16_t data_port = 0;
  };

  static std::unique_ptr<ShadowTlsServer> start(Options options);
  ~ShadowTlsServer();

  std::uint16_t port() const { return server_->port(); }
  int tagged_hellos() const { return tagged_.load(); }
  int untagged_hellos() const { return untagged_.load(); }
  int data_sessions() const { return data_.load(); }

 private:
  explicit ShadowTlsServer(Options options) : options_(std::move(options)) {}
  void handle(int fd);

  Options options_;
  std::atomic<int> tagged_{0}, untagged_{0}, data_{0};
  // Last, so it goes first: its threads call handle().
  std::unique_ptr<proxy::testing::ThreadPerConnectionServer> server_;
};

}  // namespace skarn::proxy::transport::testing

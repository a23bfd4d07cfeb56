#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::testing {

// Debian's trojan as a server on a free loopback port, with a self-signed
// certificate for "trojan.skarn.test" and one password. Connections whose
// first bytes are not a valid request are handed to 127.0.0.1:fallback_port.
struct TrojanServer {
  TempDir dir;
  std::uint16_t port = 0;
  std::string password;
  ChildProcess process;
  static std::optional<TrojanServer> start(std::string password, std::uint16_t fallback_port);
};

// Debian's trojan as a client: a SOCKS5 listener on `socks_port` that
// reaches the server at 127.0.0.1:server_port (certificate not checked).
struct TrojanClient {
  TempDir dir;
  std::uint16_t socks_port = 0;
  ChildProcess process;
  static std::optional<TrojanClient> start(std::uint16_t server_port, const std::string& password);
};

}  // namespace skarn::proxy::testing

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::testing {

// Debian's v2ray with one inbound on a free loopback port and a freedom
// outbound. `protocol` and `settings` are the inbound's ("vmess",
// {"clients": [...]}); `stream` its streamSettings object, where "{cert}"
// and "{key}" stand for a self-signed certificate for "v2ray.skarn.test"
// written beside the configuration. None when v2ray is missing or did not
// start.
struct V2rayServer {
  TempDir dir;
  std::uint16_t port = 0;
  ChildProcess process;
  static std::optional<V2rayServer> start(const std::string& protocol, const std::string& settings,
                                          const std::string& stream = "{}");
};

// Debian's v2ray as a client: a SOCKS5 listener on a free port whose
// connections leave through `outbound` (a v2ray outbound object).
struct V2rayClient {
  TempDir dir;
  std::uint16_t socks_port = 0;
  ChildProcess process;
  static std::optional<V2rayClient> start(const std::string& outbound);
};

}  // namespace skarn::proxy::testing

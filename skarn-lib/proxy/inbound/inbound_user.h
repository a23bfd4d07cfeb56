#pragma once

#include <string>

namespace skarn::proxy::inbound {

// A user of a listener: the HTTP, SOCKS5 and mixed listeners' login, and the
// users of Shadowsocks, AnyTLS or Hysteria2 listeners.
struct InboundUser {
  std::string name;
  std::string password;

  bool operator==(const InboundUser&) const = default;
};

}  // namespace skarn::proxy::inbound

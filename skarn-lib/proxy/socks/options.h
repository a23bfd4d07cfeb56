#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/transport/handler_common_options.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::socks {

// The SOCKS5 outbound.
struct HandlerOptions {
  std::string name;
  HandlerCommonOptions common_opts;
  std::string server;
  uint16_t port = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool udp = true;
  std::optional<transport::Transport> tls;  // Tls only
};

}  // namespace skarn::proxy::socks

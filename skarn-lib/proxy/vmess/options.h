#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/transport/handler_common_options.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::vmess {

struct HandlerOptions {
  std::string name;
  HandlerCommonOptions common_opts;
  std::string server;
  uint16_t port = 0;
  std::string uuid;
  uint16_t alter_id = 0;
  std::string security;  // the "cipher" text; empty when not configured
  bool udp = true;
  std::optional<transport::Transport> transport;  // Ws, H2 or Grpc
  std::optional<transport::Transport> tls;        // Tls
};

}  // namespace skarn::proxy::vmess

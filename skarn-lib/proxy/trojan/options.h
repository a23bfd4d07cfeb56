#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/transport/handler_common_options.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::trojan {

struct HandlerOptions {
  std::string name;
  HandlerCommonOptions common_opts;
  std::string server;
  uint16_t port = 0;
  std::string password;  // plain text; the handler derives what goes on the wire
  bool udp = false;
  transport::Transport tls;                      // always Tls
  std::optional<transport::Transport> transport;  // Ws or Grpc
};

}  // namespace skarn::proxy::trojan

/*
 * Plain settings for an AnyTLS handler, with no checks of its own; by default the port is 0 and
 * UDP is off.
 */
#pragma once

#include <cstdint>
#include <string>

#include "skarn-lib/proxy/transport/handler_common_options.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::anytls {

struct HandlerOptions {
  std::string name;
  HandlerCommonOptions common_opts;
  std::string server;
  uint16_t port = 0;
  std::string password;
  bool udp = false;
  transport::Transport tls;  // always Tls
};

}  // namespace skarn::proxy::anytls

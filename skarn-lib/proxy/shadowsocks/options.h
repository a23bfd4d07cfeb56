#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/transport/handler_common_options.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::shadowsocks {

struct HandlerOptions {
  std::string name;
  HandlerCommonOptions common_opts;
  std::string server;
  uint16_t port = 0;
  std::string password;
  std::string cipher;  // the method name as written; the handler interprets it
  // SimpleObfsHttp, SimpleObfsTls, V2rayPlugin or ShadowTls.
  std::optional<transport::Transport> plugin;
  bool udp = true;
};

}  // namespace skarn::proxy::shadowsocks

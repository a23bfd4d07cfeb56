#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/transport/handler_common_options.h"
#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::vless {

// The only rewrite of a flow text: "xtls-rprx-vision-udp443" is the same
// flow as "xtls-rprx-vision".
inline std::optional<std::string> normalize_vless_flow(std::optional<std::string> flow) {
  if (flow && *flow == "xtls-rprx-vision-udp443") return std::string("xtls-rprx-vision");
  return flow;
}

struct HandlerOptions {
  std::string name;
  HandlerCommonOptions common_opts;
  std::string server;
  uint16_t port = 0;
  std::string uuid;
  bool udp = true;
  std::optional<std::string> flow;                // normalised
  std::optional<transport::Transport> tls;        // Tls or Reality
  std::optional<transport::Transport> transport;  // Ws, H2 or Grpc
};

}  // namespace skarn::proxy::vless

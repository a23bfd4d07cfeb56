#pragma once

#include <cstdint>
#include <string>

namespace skarn::app::inbound {

// The summary of one running listener for the controller.
struct InboundEndpoint {
  std::string name;
  std::string kind;  // "http", "socks", "mixed", "tunnel", "shadowsocks", "anytls", "hysteria2"
  std::uint16_t port = 0;
  bool active = false;  // its task runs
  bool operator==(const InboundEndpoint&) const = default;
};

}  // namespace skarn::app::inbound

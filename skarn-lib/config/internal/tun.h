#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/internal/ip_net.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config {

// The packet-flow device of a host that embeds the engine (the packet
// tunnel): its own address and its DNS server's. Both lie in the default
// fake-IP range, whose pool must never hand them out to names.
inline constexpr const char* kPacketFlowAddress = "198.18.0.1";
inline constexpr const char* kPacketFlowDnsAddress = "198.18.0.2";

// The `tun` section as the profile gives it.
struct TunConfig {
  bool enable = false;
  std::string device_id = "utun1989";  // also spelled `device` and `device-url`
  std::string gateway = "198.18.0.1/24";
  std::optional<std::string> gateway_v6;
  std::optional<std::vector<std::string>> routes;
  bool route_all = false;
  std::optional<uint16_t> mtu;
  std::optional<uint32_t> so_mark;
  uint32_t route_table = 2468;
  // A boolean, or a list of texts (which means true).
  std::variant<bool, std::vector<std::string>> dns_hijack = false;
};

// The tun settings the engine uses. All zero when the profile has no `tun`.
struct TunOptions {
  bool enable = false;
  std::string device_id;
  IpNet gateway{boost::asio::ip::address_v4::any(), 0};
  std::optional<IpNet> gateway_v6;
  std::vector<IpNet> routes;
  bool route_all = false;
  std::optional<uint16_t> mtu;
  std::optional<uint32_t> so_mark;
  uint32_t route_table = 0;
  bool dns_hijack = false;
};

// A mapping ("struct TunConfig" in type errors); `enable` is required.
Result<TunConfig> read_tun_config(const yaml::Node& node, const yaml::Path& path);

// Parses the networks; errors are "parse tun routes: ...", "parse tun
// gateway: ...", "parse tun gateway_v6: ...". `so_mark` is expected to have
// taken the top-level `routing-mark` already when it was absent.
Result<TunOptions> convert_tun(const TunConfig& tun);

}  // namespace skarn::config

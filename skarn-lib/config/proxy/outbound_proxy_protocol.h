#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/proxy/outbound_records.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config::proxy {

// One proxy entry of the profile, chosen by its "type" key. The variants
// are in the order of the protocol table (protocol_registry.h).
using OutboundProxyProtocol =
    std::variant<OutboundDirect, OutboundReject, OutboundShadowsocks, OutboundSocks5,
                 OutboundHttp, OutboundAnytls, OutboundTrojan, OutboundVmess, OutboundVless,
                 OutboundWireguard, OutboundTuic, OutboundHysteria2, OutboundSsh,
                 OutboundShadowQuic>;

// The entry's "name".
const std::string& proxy_name(const OutboundProxyProtocol& entry);
// The entry's "type" value.
std::string_view proxy_kind(const OutboundProxyProtocol& entry);

// Reads one element of the `proxies` list. The "type" key is read first,
// wherever it stands; then the kind's own keys, then the shared fields
// from what is left. The error is the typed reader's.
Result<OutboundProxyProtocol> read_proxy_entry(const yaml::Node& node, const yaml::Path& path);

// Reads the whole `proxies` sequence; any faulty entry fails the read.
Result<std::vector<OutboundProxyProtocol>> read_proxy_entries(const yaml::Node& proxies,
                                                              const yaml::Path& path);

}  // namespace skarn::config::proxy

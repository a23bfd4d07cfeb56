#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn-lib/common/error.h"
#include "skarn-lib/config/proxy/converters.h"
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"

namespace skarn::config::proxy {

struct DirectOutboundOptions {
  std::string name;
};
struct RejectOutboundOptions {
  std::string name;
};

// What a proxy entry converts to, in the order of the protocol table: the
// options its protocol's outbound is built from.
using OutboundOptions =
    std::variant<DirectOutboundOptions, RejectOutboundOptions,
                 skarn::proxy::shadowsocks::HandlerOptions, skarn::proxy::socks::HandlerOptions,
                 skarn::proxy::http::HandlerOptions, skarn::proxy::anytls::HandlerOptions,
                 skarn::proxy::trojan::HandlerOptions, skarn::proxy::vmess::HandlerOptions,
                 skarn::proxy::vless::HandlerOptions,
                 skarn::proxy::wireguard::WireguardOptions, skarn::proxy::tuic::TuicOptions,
                 skarn::proxy::hysteria2::HystOption, skarn::proxy::ssh::HandlerOptions,
                 skarn::proxy::shadowquic::ShadowQuicOptions>;

// Runs the converter of the entry's protocol (direct and reject only carry
// their name).
Result<OutboundOptions> convert_proxy_entry(OutboundProxyProtocol entry);

struct LoadedOutbound {
  std::string name;
  std::string_view kind;  // the entry's "type"
  OutboundOptions options;
};

struct SkippedOutbound {
  std::string name;
  std::string_view kind;
  SkarnError error;
  // "failed to load <kind> outbound <name>: <error>", as logged.
  std::string line;
};

struct OutboundLoad {
  std::vector<LoadedOutbound> loaded;
  std::vector<SkippedOutbound> skipped;
  // Entry order: for each entry, whether it loaded and its index there.
  std::vector<std::pair<bool, size_t>> order;
};

// One entry as load_outbound_options converts it: its options, or why it is
// left out, logged at error level.
std::variant<LoadedOutbound, SkippedOutbound> load_outbound_option(OutboundProxyProtocol entry);

// Converts every entry. One whose converter fails is logged at error level
// and left out; the others still load, so this never fails as a whole.
OutboundLoad load_outbound_options(std::vector<OutboundProxyProtocol> entries);

}  // namespace skarn::config::proxy

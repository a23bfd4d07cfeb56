#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/proxy/outbound_records.h"
#include "skarn-lib/proxy/anytls/options.h"
#include "skarn-lib/proxy/http/options.h"
#include "skarn-lib/proxy/hysteria2/options.h"
#include "skarn-lib/proxy/shadowquic/options.h"
#include "skarn-lib/proxy/shadowsocks/options.h"
#include "skarn-lib/proxy/socks/options.h"
#include "skarn-lib/proxy/ssh/options.h"
#include "skarn-lib/proxy/trojan/options.h"
#include "skarn-lib/proxy/tuic/options.h"
#include "skarn-lib/proxy/vless/options.h"
#include "skarn-lib/proxy/vmess/options.h"
#include "skarn-lib/proxy/wireguard/options.h"

// One converter per proxy kind: checks the entry, applies its defaults and
// gives the options its protocol's outbound is built from. A configuration
// fault is an InvalidConfig error, a TLS material fault the loader's Io
// error; warnings never stop a conversion.
namespace skarn::config::proxy {

// The host the obfuscation plugins show when the entry names none.
inline constexpr std::string_view kDefaultObfsHost = "www.wikipedia.org";

Result<skarn::proxy::shadowsocks::HandlerOptions> shadowsocks_options_from_config(
    OutboundShadowsocks entry);
Result<skarn::proxy::socks::HandlerOptions> socks5_options_from_config(OutboundSocks5 entry);
Result<skarn::proxy::http::HandlerOptions> http_options_from_config(OutboundHttp entry);
Result<skarn::proxy::trojan::HandlerOptions> trojan_options_from_config(OutboundTrojan entry);
Result<skarn::proxy::anytls::HandlerOptions> anytls_options_from_config(OutboundAnytls entry);
Result<skarn::proxy::vmess::HandlerOptions> vmess_options_from_config(OutboundVmess entry);
Result<skarn::proxy::vless::HandlerOptions> vless_options_from_config(OutboundVless entry);
Result<skarn::proxy::hysteria2::HystOption> hysteria2_options_from_config(
    OutboundHysteria2 entry);
Result<skarn::proxy::tuic::TuicOptions> tuic_options_from_config(OutboundTuic entry);
Result<skarn::proxy::shadowquic::ShadowQuicOptions> shadowquic_options_from_config(
    OutboundShadowQuic entry);
Result<skarn::proxy::wireguard::WireguardOptions> wireguard_options_from_config(
    OutboundWireguard entry);
Result<skarn::proxy::ssh::HandlerOptions> ssh_options_from_config(OutboundSsh entry);

// One configured host-key algorithm name: a choice, none when the name is
// not supported (the caller drops it), or the refusal of RSA names.
Result<std::optional<skarn::proxy::ssh::HostKeyAlgorithm>> ssh_host_key_algorithm(
    std::string_view name);

// The Hysteria2 "ports" grammar; the error's text is the integer parser's.
Result<skarn::proxy::hysteria2::PortHopping> parse_hysteria2_ports(uint16_t base,
                                                                   std::string_view ports);

}  // namespace skarn::config::proxy

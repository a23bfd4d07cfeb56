/*
 * Maps each handler kind to a fixed label, some spelled unlike their enumerators (UrlTest gives
 * "URLTest"); the views point at string literals, so they stay valid for the whole run.
 */
#include "skarn-lib/proxy/outbound_type.h"

namespace skarn::proxy {

std::string_view display_name(OutboundType type) {
  switch (type) {
    case OutboundType::Shadowsocks: return "Shadowsocks";
    case OutboundType::Vmess: return "Vmess";
    case OutboundType::Vless: return "Vless";
    case OutboundType::Trojan: return "Trojan";
    case OutboundType::AnyTls: return "AnyTLS";
    case OutboundType::WireGuard: return "WireGuard";
    case OutboundType::Tor: return "Tor";
    case OutboundType::Tuic: return "Tuic";
    case OutboundType::Socks5: return "Socks5";
    case OutboundType::Http: return "Http";
    case OutboundType::Hysteria2: return "Hysteria2";
    case OutboundType::Ssh: return "ssh";
    case OutboundType::Tailscale: return "Tailscale";
    case OutboundType::ShadowQuic: return "ShadowQuic";
    case OutboundType::UrlTest: return "URLTest";
    case OutboundType::Selector: return "Selector";
    case OutboundType::Relay: return "Relay";
    case OutboundType::LoadBalance: return "LoadBalance";
    case OutboundType::Smart: return "Smart";
    case OutboundType::Fallback: return "Fallback";
    case OutboundType::Direct: return "Direct";
    case OutboundType::Reject: return "Reject";
  }
  // Reached only by a value with no enumerator, such as one cast from 22; with no default label in
  // the switch, compilers can warn when a new enumerator lacks its case.
  return "Direct";
}

}  // namespace skarn::proxy

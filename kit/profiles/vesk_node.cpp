#include "kit/profiles/vesk_node.h"

namespace kit {

std::string_view displayName(VeskNodeProtocol protocol) {
  switch (protocol) {
    case VeskNodeProtocol::http: return "HTTP";
    case VeskNodeProtocol::socks5: return "SOCKS5";
    case VeskNodeProtocol::shadowsocks: return "Shadowsocks";
    case VeskNodeProtocol::vmess: return "VMess";
    case VeskNodeProtocol::vless: return "VLESS";
    case VeskNodeProtocol::trojan: return "Trojan";
    case VeskNodeProtocol::hysteria2: return "Hysteria2";
    case VeskNodeProtocol::tuic: return "TUIC";
    case VeskNodeProtocol::anytls: return "AnyTLS";
    case VeskNodeProtocol::wireguard: return "WireGuard";
    case VeskNodeProtocol::ssh: return "SSH";
    case VeskNodeProtocol::shadowquic: return "ShadowQUIC";
  }
  return "";
}

bool requiresTLS(VeskNodeProtocol protocol) {
  switch (protocol) {
    case VeskNodeProtocol::trojan:
    case VeskNodeProtocol::hysteria2:
    case VeskNodeProtocol::tuic:
    case VeskNodeProtocol::anytls:
    case VeskNodeProtocol::shadowquic: return true;
    default: return false;
  }
}

bool usesTLS(const VeskNode& node) {
  switch (node.protocolID) {
    case VeskNodeProtocol::shadowsocks:
    case VeskNodeProtocol::wireguard:
    case VeskNodeProtocol::ssh: return false;
    default: return requiresTLS(node.protocolID) || node.tls.enabled;
  }
}

}  // namespace kit

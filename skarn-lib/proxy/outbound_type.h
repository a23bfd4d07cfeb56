#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace skarn::proxy {

// The kind of an outbound handler; its display name appears in errors, logs
// and the controller's answers.
enum class OutboundType : std::uint8_t {
  Shadowsocks = 0,
  Vmess = 1,
  Vless = 2,
  Trojan = 3,
  AnyTls = 4,
  WireGuard = 5,
  Tor = 6,
  Tuic = 7,
  Socks5 = 8,
  Http = 9,
  Hysteria2 = 10,
  Ssh = 11,
  Tailscale = 12,
  ShadowQuic = 13,
  UrlTest = 14,
  Selector = 15,
  Relay = 16,
  LoadBalance = 17,
  Smart = 18,
  Fallback = 19,
  Direct = 20,
  Reject = 21,
};

// "Shadowsocks", "Vmess", ... "ssh" (lower case), ... "Direct", "Reject".
std::string_view display_name(OutboundType type);

// What a handler accepts as a hop of a relay chain; the relay group decides
// how to chain handlers through connectors from it.
enum class ConnectorType : std::uint8_t {
  // 0: DIRECT, Http, ssh, Hysteria2, Selector, Fallback, LoadBalance, Smart.
  Tcp = 0,
  // 1: REJECT, Shadowsocks, Socks5, Vmess, Vless, Trojan, AnyTLS.
  All = 1,
  // 2: WireGuard, Tuic, ShadowQuic, Relay.
  None = 2,
};

}  // namespace skarn::proxy

template <>
struct fmt::formatter<skarn::proxy::OutboundType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(skarn::proxy::OutboundType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(skarn::proxy::display_name(t), ctx);
  }
};

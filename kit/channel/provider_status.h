#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

// A provider's tunnel status as the channel reports it; the raw values are
// what the status frame carries.
enum class ProviderStatus : std::uint8_t {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

constexpr std::string_view provider_status_name(ProviderStatus status) {
  switch (status) {
    case ProviderStatus::invalid: return "invalid";
    case ProviderStatus::disconnected: return "disconnected";
    case ProviderStatus::connecting: return "connecting";
    case ProviderStatus::connected: return "connected";
    case ProviderStatus::reasserting: return "reasserting";
    case ProviderStatus::disconnecting: return "disconnecting";
  }
  return "invalid";
}

constexpr std::optional<ProviderStatus> provider_status_from_raw(std::uint64_t raw) {
  if (raw > 5) return std::nullopt;
  return static_cast<ProviderStatus>(raw);
}

// The two provider programs, each with its own channel socket.
enum class ProviderKind : std::uint8_t { packetTunnel = 0, transparentProxy = 1 };

constexpr std::string_view provider_socket_name(ProviderKind kind) {
  return kind == ProviderKind::packetTunnel ? "packet-tunnel.sock" : "transparent-proxy.sock";
}

}  // namespace kit

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/core/error.h"

namespace kit {

// The engine's local listeners: a mixed HTTP/SOCKS port and a SOCKS-only
// port on loopback, optionally shared with the local network.
struct LocalProxySettings {
  std::int64_t formatVersion = 1;
  bool allowLAN = false;
  std::uint16_t mixedPort = 7890;
  std::uint16_t socksPort = 7891;
  // Whether the loopback proxy is offered to this machine's programs.
  bool loopbackProxyEnabled = false;

  static constexpr LocalProxySettings defaults() { return {}; }

  // "invalidLocalProxySettings" for a port below 1024, equal ports or an
  // unknown format version.
  Result<LocalProxySettings> validated() const;

  // The POSIX shell text that points a terminal at the loopback proxy.
  Result<std::string> shellEnvironmentCommand() const;
  // Undoes shellEnvironmentCommand.
  static constexpr std::string_view clearShellEnvironmentCommand =
      "unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY";
  // How another device of the local network uses this machine's proxy.
  std::string lanConfigurationGuide(std::string_view lanIP) const;

  constexpr bool operator==(const LocalProxySettings&) const = default;
};

}  // namespace kit

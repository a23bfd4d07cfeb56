#pragma once

#include <cstdint>
#include <string>

namespace app {

// What stops the LAN proxy or one of its sessions. The descriptions are
// shown as they are, after the port the status line names: they carry
// the system's own words (a socket error's text).
struct LanProxyError {
  enum class Kind { invalidPort, remoteConnectionFailed, invalidHandshake };
  Kind kind = Kind::invalidHandshake;
  std::int64_t port = 0;  // invalidPort
  std::string text;       // remoteConnectionFailed: why

  static LanProxyError invalidPort(std::int64_t port) { return {Kind::invalidPort, port, {}}; }
  static LanProxyError remoteConnectionFailed(std::string why) {
    return {Kind::remoteConnectionFailed, 0, std::move(why)};
  }
  static LanProxyError invalidHandshake() { return {Kind::invalidHandshake, 0, {}}; }

  std::string description() const {
    switch (kind) {
      case Kind::invalidPort:
        return "Invalid port: " + std::to_string(port);
      case Kind::remoteConnectionFailed:
        return "Remote connection failed: " + text;
      case Kind::invalidHandshake:
        break;
    }
    return "Invalid proxy handshake";
  }
};

}  // namespace app

#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kit/values/telemetry.h"

namespace kit {

// An application as the engine identifies a connection's source; an absent
// text is the empty text.
struct ConnectionCloseApp {
  std::string signingIdentifier;
  std::string executablePath;

  bool operator==(const ConnectionCloseApp&) const = default;
};

// What to close: every connection, one connection, the connections of some
// applications, or those whose chain holds one proxy.
struct ConnectionCloseRequest {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Connection {
    NetworkTelemetryTransport transport = NetworkTelemetryTransport::tcp;
    std::string destination;
    std::uint16_t destinationPort = 0;
    std::uint64_t startedAtUnixMilliseconds = 0;
    bool operator==(const Connection&) const = default;
  };
  struct Application {
    ConnectionCloseApp app;
    bool operator==(const Application&) const = default;
  };
  struct Applications {
    std::vector<ConnectionCloseApp> apps;
    bool operator==(const Applications&) const = default;
  };
  struct Proxy {
    std::string name;
    bool operator==(const Proxy&) const = default;
  };

  std::variant<All, Application, Connection, Proxy, Applications> target;

  static ConnectionCloseRequest all() { return {All{}}; }
  static ConnectionCloseRequest connection(const ConnectionTelemetry& c) {
    return {Connection{c.transport, c.destination, c.destinationPort, c.startedAtUnixMilliseconds}};
  }
  // One application is sent as such; several as one list.
  static ConnectionCloseRequest closing(std::vector<ConnectionCloseApp> apps) {
    if (apps.size() == 1) return {Application{std::move(apps.front())}};
    return {Applications{std::move(apps)}};
  }
  static ConnectionCloseRequest proxy(std::string name) { return {Proxy{std::move(name)}}; }

  bool operator==(const ConnectionCloseRequest&) const = default;
};

}  // namespace kit

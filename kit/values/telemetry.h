#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit {

enum class NetworkTelemetryTransport : std::uint8_t { tcp = 1, udp = 2 };

// One live connection as the engine reports it.
struct ConnectionTelemetry {
  NetworkTelemetryTransport transport = NetworkTelemetryTransport::tcp;
  std::string destination;
  std::uint16_t destinationPort = 0;
  std::uint64_t uploadBytes = 0;
  std::uint64_t downloadBytes = 0;
  std::uint64_t startedAtUnixMilliseconds = 0;
  std::string rule;
  std::string rulePayload;
  // The proxy chain as the engine writes it: outermost group first,
  // joined by " → ".
  std::string chain;
  std::string sourceSigningIdentifier;
  std::string sourceExecutablePath;

  bool operator==(const ConnectionTelemetry&) const = default;
};

// One entry of the engine's flow table, read by position.
struct FlowTelemetry {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::string firstText;
  std::string secondText;
  std::string chain;

  bool operator==(const FlowTelemetry&) const = default;
};

// A listener the engine was asked for that is down with an error (its
// port held by another program, most often); the rest of the engine runs.
struct FailedListenerTelemetry {
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::uint32_t errorNumber = 0;  // the system's error number, 0 for another failure
  std::string reason;             // the engine's text, as its log has it

  bool operator==(const FailedListenerTelemetry&) const = default;
};

struct NetworkTelemetrySnapshot {
  std::uint64_t uploadRate = 0;    // bytes sent in the last second
  std::uint64_t downloadRate = 0;  // bytes received in the last second
  std::uint64_t uploadTotal = 0;
  std::uint64_t downloadTotal = 0;
  std::uint64_t engineMemoryBytes = 0;
  // The value the newest telemetry format carries after the engine memory.
  std::uint64_t extraValue = 0;
  std::vector<ConnectionTelemetry> connections;
  std::vector<FlowTelemetry> flows;
  std::vector<FailedListenerTelemetry> failedListeners;

  static NetworkTelemetrySnapshot empty() { return {}; }
  bool operator==(const NetworkTelemetrySnapshot&) const = default;
};

}  // namespace kit

#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kit/core/bytes.h"
#include "kit/values/diagnostics.h"
#include "kit/values/latency.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/routing_mode.h"
#include "kit/values/telemetry.h"

namespace kit {

// What the application asks a running provider. The kinds are in the
// order of their raw values.
struct ProxySelectionProviderRequest {
  struct Snapshot { std::string group; bool operator==(const Snapshot&) const = default; };
  struct Select { std::string group, member; bool operator==(const Select&) const = default; };
  struct Latency {
    std::string group, url;
    std::uint32_t timeoutMilliseconds = 10000;
    bool operator==(const Latency&) const = default;
  };
  struct ActiveLatency {
    std::string group, url;
    std::uint32_t timeoutMilliseconds = 10000;
    bool operator==(const ActiveLatency&) const = default;
  };
  struct Telemetry { std::uint16_t maximumConnections = 128; bool operator==(const Telemetry&) const = default; };
  struct SetRoutingMode { RoutingMode mode = RoutingMode::rule; bool operator==(const SetRoutingMode&) const = default; };
  struct ReloadProfile { Bytes payload; bool operator==(const ReloadProfile&) const = default; };
  // The engine's close-connections request blob.
  struct CloseConnections { Bytes request; bool operator==(const CloseConnections&) const = default; };
  struct RecentLog { std::uint16_t maximumKilobytes = 256; bool operator==(const RecentLog&) const = default; };
  struct SetDiagnosticLogLevel {
    DiagnosticLogLevel level = DiagnosticLogLevel::standard;
    bool operator==(const SetDiagnosticLogLevel&) const = default;
  };
  struct Diagnostics { bool operator==(const Diagnostics&) const = default; };
  struct ResetNetwork { bool operator==(const ResetNetwork&) const = default; };

  std::variant<Snapshot, Select, Latency, ActiveLatency, Telemetry, SetRoutingMode, ReloadProfile, CloseConnections,
               RecentLog, SetDiagnosticLogLevel, Diagnostics, ResetNetwork>
      kind;

  bool operator==(const ProxySelectionProviderRequest&) const = default;
};

// The failure codes of a provider's answer.
enum class ProxySelectionProviderFailure : std::uint8_t {
  invalidRequest = 0,   // undecodable request, unknown group or member name
  unavailable = 1,      // engine not running, not ready or timed out; provider stopping
  rejected = 2,         // the engine refused or did not apply the change
  limitExceeded = 3,    // busy, too large, or an answer that cannot be encoded
  internalFailure = 4,  // anything else
};

struct ProxySelectionProviderResponse {
  struct SelectionState { ProxySelectionState state; bool operator==(const SelectionState&) const = default; };
  struct LatencyState { ProxyLatencyState state; bool operator==(const LatencyState&) const = default; };
  struct Telemetry { NetworkTelemetrySnapshot snapshot; bool operator==(const Telemetry&) const = default; };
  struct Diagnostics {
    ProviderDiagnosticSnapshot provider;
    std::optional<DataPlaneDiagnosticSnapshot> dataPlane;
    bool operator==(const Diagnostics&) const = default;
  };
  struct RoutingModeApplied { RoutingMode mode = RoutingMode::rule; bool operator==(const RoutingModeApplied&) const = default; };
  struct ClosedConnections { std::uint32_t count = 0; bool operator==(const ClosedConnections&) const = default; };
  struct RecentLog { Bytes text; bool operator==(const RecentLog&) const = default; };
  struct Failure {
    ProxySelectionProviderFailure code = ProxySelectionProviderFailure::internalFailure;
    bool operator==(const Failure&) const = default;
  };
  struct NetworkResetAccepted { bool operator==(const NetworkResetAccepted&) const = default; };
  struct ProfileReloaded { bool operator==(const ProfileReloaded&) const = default; };
  struct LogLevelApplied { bool operator==(const LogLevelApplied&) const = default; };

  std::variant<SelectionState, LatencyState, Telemetry, Diagnostics, RoutingModeApplied, ClosedConnections, RecentLog,
               Failure, NetworkResetAccepted, ProfileReloaded, LogLevelApplied>
      kind;

  static ProxySelectionProviderResponse failure(ProxySelectionProviderFailure code) { return {Failure{code}}; }
  // The answer to a close request that closed `count` connections, held
  // within the answer's 32 bits.
  static ProxySelectionProviderResponse closed(std::uint64_t count) {
    return {ClosedConnections{static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 4294967295u))}};
  }
  bool operator==(const ProxySelectionProviderResponse&) const = default;
};

// Which queue of the provider serves a request: probes (latency tests)
// run concurrently, everything else one at a time.
enum class ProviderMessageClass : std::uint8_t { control, probe };
ProviderMessageClass provider_message_class(const ProxySelectionProviderRequest& request);

}  // namespace kit

#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/date.h"
#include "kit/values/diagnostics.h"
#include "kit/values/routing_mode.h"

namespace kit {

// The sixteen events of the connection model, by their raw texts.
enum class DiagnosticEventCode : std::uint8_t {
  privacyRequired,
  preparing,
  disconnected,
  connectRequested,
  providerReady,
  disconnectRequested,
  providerFailed,
  networkExtensionConflict,
  profileImported,
  profileOperationFailed,
  subscriptionRefreshed,
  diagnosticExportRequested,
  systemSleep,
  systemWake,
  networkPathChanged,
  networkRecovering,
};

std::string_view raw_value(DiagnosticEventCode code);
std::optional<DiagnosticEventCode> diagnostic_event_code_from_raw(std::string_view raw);

struct DiagnosticEvent {
  DiagnosticEventCode code = DiagnosticEventCode::preparing;
  Date at{};
  bool operator==(const DiagnosticEvent&) const = default;
};

// The last `capacity` events, oldest first.
class DiagnosticEventBuffer {
 public:
  explicit DiagnosticEventBuffer(std::size_t capacity = 128) : capacity_(capacity == 0 ? 1 : capacity) {}
  void record(DiagnosticEventCode code, Date at);
  std::vector<DiagnosticEvent> events() const { return {events_.begin(), events_.end()}; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::deque<DiagnosticEvent> events_;
};

// How the system's resolver stands to the tunnel's DNS servers while the
// packet tunnel runs: whether the system asks a tunnel server first, only
// after others, or not at all. Counts only: the report holds no address.
struct SystemResolverPrecedence {
  enum class Status : std::uint8_t { unavailable, tunnelFirst, tunnelLater, tunnelAbsent };
  Status status = Status::unavailable;
  std::uint32_t primaryServerCount = 0;
  std::uint32_t tunnelServerCount = 0;

  static SystemResolverPrecedence unavailable() { return {}; }
  static SystemResolverPrecedence of(const std::vector<std::string>& primaryServers,
                                     const std::vector<std::string>& tunnelServers);
  bool operator==(const SystemResolverPrecedence&) const = default;
};

// The system's primary DNS servers, in the order the system asks them:
// the "nameserver" lines of a resolver configuration text.
struct SystemResolverReader {
  static std::vector<std::string> parse(std::string_view resolvConf);
  // The upstream list of the system's resolver service when it runs one
  // (its stub's own address says nothing), else /etc/resolv.conf; empty
  // when neither can be read.
  static std::vector<std::string> primaryServers();
};

// A support report: what state the application and its engine were in, in
// codes and counts only: never a profile text, an address of a server, a
// connection, a log line or a credential.
struct DiagnosticReport {
  static constexpr int kFormatVersion = 2;

  // How this build was made; fixed when it is compiled.
  enum class Distribution : std::uint8_t { development, package };
  static constexpr Distribution kBuildDistribution = Distribution::development;

  struct Build {
    std::string applicationVersion = "unknown";
    std::string buildNumber = "unknown";
    std::string operatingSystemVersion;
    std::string architecture;
    Distribution distribution = kBuildDistribution;
    bool operator==(const Build&) const = default;
  };
  struct Session {
    // 0 consent required, 1 loading, 2 disconnected, 3 connecting,
    // 4 connected, 5 recovering, 6 disconnecting, 7 failed.
    std::uint8_t connectionState = 1;
    bool usesPacketTunnel = false;
    RoutingMode routingMode = RoutingMode::rule;  // numbered 0 rule, 1 global, 2 direct
    bool operator==(const Session&) const = default;
  };
  struct Profile {
    bool isLoaded = false;
    bool usesSubscription = false;
    std::int64_t proxyCount = 0;
    std::int64_t proxyGroupCount = 0;
    std::int64_t proxyProviderCount = 0;
    std::int64_t ruleCount = 0;
    std::int64_t ruleProviderCount = 0;
    bool operator==(const Profile&) const = default;
  };
  struct Telemetry {
    std::uint64_t uploadBytesPerSecond = 0;
    std::uint64_t downloadBytesPerSecond = 0;
    std::uint64_t uploadTotal = 0;
    std::uint64_t downloadTotal = 0;
    std::uint64_t memoryBytes = 0;
    std::int64_t activeConnectionCount = 0;
    std::optional<std::int64_t> requestedConnectionLimit;
    bool operator==(const Telemetry&) const = default;
  };

  Date generatedAt{};
  Build build;
  Session session;
  Profile profile;
  Telemetry telemetry;
  // Absent: the provider's counters are unavailable.
  std::optional<ProviderDiagnosticSnapshot> provider;
  SystemResolverPrecedence resolver;
  std::vector<DiagnosticEvent> events;
  std::optional<DataPlaneDiagnosticSnapshot> dataPlane;

  bool operator==(const DiagnosticReport&) const = default;
};

// The report as pretty JSON, and back.
struct DiagnosticReportEncoder {
  static Bytes encode(const DiagnosticReport& report);
  static Result<DiagnosticReport> decode(ByteView json);
  // "Corvane-Diagnostics-YYYYMMDD-HHMMSS.json" in UTC.
  static std::string defaultFileName(Date at);
};

}  // namespace kit

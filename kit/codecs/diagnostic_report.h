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

// A support report: what state the application and its engine were in,
// never a profile text, an address of a server or a credential.
struct DiagnosticReport {
  static constexpr int kFormatVersion = 1;

  Date generatedAt{};
  std::string appVersion;
  std::string systemVersion;
  std::string engineMode;       // "tun" or "transparent"
  std::string connectionState;  // the state's event code text
  RoutingMode routingMode = RoutingMode::rule;
  std::int64_t proxyCount = 0;
  std::int64_t proxyGroupCount = 0;
  std::int64_t ruleCount = 0;
  std::vector<DiagnosticEvent> events;
  std::optional<ProviderDiagnosticSnapshot> provider;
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

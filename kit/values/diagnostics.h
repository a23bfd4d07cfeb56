/*
 * Carries two sets of diagnostic figures as plain values that can be copied and compared: one an
 * array read through named accessors, the other a struct of separate fields. Both start with every
 * number at zero.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// The engine's twelve process-wide data-plane counters, by position.
struct DataPlaneDiagnosticSnapshot {
  static constexpr std::size_t kCount = 12;
  std::array<std::uint64_t, kCount> values{};

  // Each accessor ties a name to a fixed position, so values filled in another order still compile
  // but are read under the wrong names.
  std::uint64_t outboundInterfaceIndex() const { return values[0]; }
  std::uint64_t interfaceRefreshesFound() const { return values[1]; }
  std::uint64_t interfaceRefreshesKeptPrevious() const { return values[2]; }
  std::uint64_t interfaceRefreshesNoneKnown() const { return values[3]; }
  std::uint64_t tcpSocketsBound() const { return values[4]; }
  std::uint64_t tcpSocketsUnbound() const { return values[5]; }
  std::uint64_t tcpBindFailures() const { return values[6]; }
  std::uint64_t tcpConnectFailures() const { return values[7]; }
  std::uint64_t networkResets() const { return values[8]; }
  std::uint64_t networkResetsWithCleanup() const { return values[9]; }
  std::uint64_t fakeIPMappingsMissing() const { return values[10]; }
  std::uint64_t fakeIPReverseLookupFailures() const { return values[11]; }

  bool operator==(const DataPlaneDiagnosticSnapshot&) const = default;
};

// The provider's own counters of its message channel and reloads.
struct ProviderDiagnosticSnapshot {
  std::uint64_t startedAtUnixMilliseconds = 0;
  std::uint64_t messagesServed = 0;
  // Failure answers by failure code 0 to 4.
  std::array<std::uint64_t, 5> failuresByCode{};
  std::uint64_t responseEncodingFailures = 0;
  std::uint64_t reloadFailures = 0;
  std::uint64_t coreStartFailures = 0;
  std::uint64_t networkSettingsFailures = 0;
  std::uint64_t networkRecoveries = 0;
  std::string engineMode;

  // Equality includes the start time, so two snapshots with the same counts but different start
  // times are unequal.
  bool operator==(const ProviderDiagnosticSnapshot&) const = default;
};

}  // namespace kit

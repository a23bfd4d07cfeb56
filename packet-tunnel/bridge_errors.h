#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/core/error.h"

namespace corvane::tunnel {

// Why an engine start failed; carried as kit::Error with the case's name
// as its code.
enum class PacketTunnelError {
  engineFailed,
  bridgeInstallationFailed,
  coreUnavailable,
  lifecycleBusy,
  engineReturnedNoResult,
  engineStoppedUnexpectedly,
  readinessTimedOut,
  engineHandoffTimedOut,
  startupCancelled,
};
// `message` is used by engineFailed only.
kit::Error packet_tunnel_error(PacketTunnelError kind, const std::string& message = {});

// Why a control call into the engine failed.
enum class PacketTunnelSelectorError {
  invalidName,
  unavailable,
  rejected,
  busy,
  responseTooLarge,
  invalidSnapshot,
  invalidLatency,
  selectionNotApplied,
  internalFailure,
  timedOut,
};
kit::Error selector_error(PacketTunnelSelectorError kind);
// The case an error carries, when it is a selector error.
std::optional<PacketTunnelSelectorError> selector_error_kind(const kit::Error& error);

// How an engine status becomes a selector error: select and routing-mode
// calls read status 1 as a refusal, the others as "not available".
enum class EngineCall { select, routingMode, other };
std::optional<PacketTunnelSelectorError> map_engine_status(std::uint32_t status, EngineCall call);

}  // namespace corvane::tunnel

/*
 * Builds the packet tunnel's errors and translates engine status numbers into them. A status goes
 * through map_engine_status to an enum case, selector_error turns the case into a kit::Error whose
 * code is the case's name, and selector_error_kind reads that code back into the case. Startup
 * failures take a separate path through packet_tunnel_error, and their codes match no selector
 * name.
 */
#include "packet-tunnel/bridge_errors.h"

#include <array>
#include <string_view>

namespace corvane::tunnel {
namespace {

// Indexed by the numeric value of PacketTunnelSelectorError, so the order must follow the enum:
// busy is 3 and its name sits at index 3. Moving a case in one place only would shift the names.
constexpr std::array<std::string_view, 10> kSelectorNames = {
    "invalidName",     "unavailable",  "rejected",           "busy",
    "responseTooLarge", "invalidSnapshot", "invalidLatency", "selectionNotApplied",
    "internalFailure", "timedOut"};

}  // namespace

kit::Error packet_tunnel_error(PacketTunnelError kind, const std::string& message) {
  switch (kind) {
    case PacketTunnelError::engineFailed:
      return kit::make_error("engineFailed", "The protocol engine failed: " + message);
    case PacketTunnelError::bridgeInstallationFailed:
      return kit::make_error("bridgeInstallationFailed", "The bounded packet bridge could not be installed.");
    case PacketTunnelError::coreUnavailable:
      return kit::make_error("coreUnavailable", "The packet tunnel provider became unavailable during startup.");
    case PacketTunnelError::lifecycleBusy:
      return kit::make_error("lifecycleBusy", "The previous packet tunnel protocol core is still stopping.");
    case PacketTunnelError::engineReturnedNoResult:
      return kit::make_error("engineReturnedNoResult", "The protocol engine stopped without a result.");
    case PacketTunnelError::engineStoppedUnexpectedly:
      return kit::make_error("engineStoppedUnexpectedly", "The protocol engine stopped before the tunnel was closed.");
    case PacketTunnelError::readinessTimedOut:
      return kit::make_error("readinessTimedOut",
                             "The packet tunnel protocol core did not become ready before its bounded startup deadline.");
    case PacketTunnelError::engineHandoffTimedOut:
      return kit::make_error("engineHandoffTimedOut",
                             "The previous protocol core has not finished stopping. The network extension will restart; "
                             "try connecting again.");
    case PacketTunnelError::startupCancelled:
      return kit::make_error("startupCancelled", "Packet tunnel startup was cancelled.");
  }
  // Reached only if kind holds a value outside the enum, since each listed case returns above.
  return kit::make_error("engineFailed", "The protocol engine failed: " + message);
}

kit::Error selector_error(PacketTunnelSelectorError kind) {
  const auto name = std::string(kSelectorNames[static_cast<std::size_t>(kind)]);
  return kit::make_error(name, "The engine control call failed (" + name + ").");
}

std::optional<PacketTunnelSelectorError> selector_error_kind(const kit::Error& error) {
  // The index of the matching name is the case itself: "timedOut" is found at 9. A code outside
  // the table gives nullopt.
  for (std::size_t i = 0; i < kSelectorNames.size(); ++i)
    if (error.code == kSelectorNames[i]) return static_cast<PacketTunnelSelectorError>(i);
  return std::nullopt;
}

std::optional<PacketTunnelSelectorError> map_engine_status(std::uint32_t status, EngineCall call) {
  switch (status) {
    // No value means success, so test for one before building an error.
    case 0: return std::nullopt;
    case 1:
      return call == EngineCall::other ? PacketTunnelSelectorError::unavailable : PacketTunnelSelectorError::rejected;
    case 4:
    case 7:
    case 8: return PacketTunnelSelectorError::unavailable;
    case 5: return PacketTunnelSelectorError::busy;
    case 6: return PacketTunnelSelectorError::responseTooLarge;
    // Takes in 2, 3 and whatever lies above 8, so an unknown status still counts as a failure.
    default: return PacketTunnelSelectorError::internalFailure;
  }
}

}  // namespace corvane::tunnel

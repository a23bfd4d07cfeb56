/*
 * Puts flow errors into words and checks a set of flow limits; a broken bound comes back as an
 * InvalidLimits error whose text display() prefixes.
 */
#include "skarn-lib/app/embedded_flow/flow_limits.h"

#include <fmt/format.h>

namespace skarn::app::embedded_flow {

// The switch has no default, so compilers that check enum switches can point out a kind without a
// text. The return after it covers values outside the enum.
std::string FlowError::display() const {
  switch (kind_) {
    case Kind::InvalidLimits: return "invalid embedded flow limits: " + text_;
    case Kind::InvalidEndpoint: return "invalid Apple flow endpoint: " + text_;
    case Kind::QueueFull: return "flow queue is full; retry after the pending operation completes";
    case Kind::PayloadTooLarge:
      return fmt::format("flow payload has {} bytes, exceeding the {}-byte limit", length_, limit_);
    case Kind::Closed: return "flow is closed";
    case Kind::Cancelled: return "flow was cancelled";
    case Kind::ShuttingDown: return "embedded flow engine is shutting down";
  }
  return "flow error";
}

std::optional<FlowError> check_limits(const FlowLimits& limits) {
  if (limits.queue_depth == 0) return FlowError::invalid_limits("queue_depth must be greater than zero");
  if (limits.max_tcp_chunk_size == 0) {
    return FlowError::invalid_limits("max_tcp_chunk_size must be greater than zero");
  }
  // 65507 is the 65535-byte IPv4 maximum less 20 bytes of IP header and 8 of UDP header. The
  // message spells the number out, so it must change with the constant.
  if (limits.max_udp_payload_size == 0 || limits.max_udp_payload_size > FlowLimits::kMaxUdpPayload) {
    return FlowError::invalid_limits("max_udp_payload_size must be between 1 and 65507");
  }
  // Both ends are allowed: exactly 10 seconds and exactly 1 hour pass.
  if (limits.udp_session_idle_timeout < std::chrono::seconds(10) ||
      limits.udp_session_idle_timeout > std::chrono::hours(1)) {
    return FlowError::invalid_limits("udp_session_idle_timeout must be between 10 seconds and 1 hour");
  }
  return std::nullopt;
}

}  // namespace skarn::app::embedded_flow

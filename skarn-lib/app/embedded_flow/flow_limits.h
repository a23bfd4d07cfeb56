#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The bounds a flow engine works within, and the errors of its flows.
namespace skarn::app::embedded_flow {

struct FlowLimits {
  static constexpr std::size_t kMaxUdpPayload = 65507;

  std::size_t queue_depth = 32;            // entries per flow channel and direction
  std::size_t max_tcp_chunk_size = 65536;  // one host write, one chunk to the host
  std::size_t max_udp_payload_size = kMaxUdpPayload;
  std::chrono::nanoseconds udp_session_idle_timeout = std::chrono::seconds(120);
};

class FlowError {
 public:
  enum class Kind : std::uint8_t {
    InvalidLimits,
    InvalidEndpoint,
    QueueFull,
    PayloadTooLarge,
    Closed,
    Cancelled,
    ShuttingDown,
  };

  static FlowError invalid_limits(std::string text) { return FlowError(Kind::InvalidLimits, std::move(text)); }
  static FlowError invalid_endpoint(std::string text) { return FlowError(Kind::InvalidEndpoint, std::move(text)); }
  static FlowError payload_too_large(std::size_t length, std::size_t limit) {
    FlowError e(Kind::PayloadTooLarge, {});
    e.length_ = length;
    e.limit_ = limit;
    return e;
  }
  explicit FlowError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // "invalid embedded flow limits: {}", "flow is closed", ...
  std::string display() const;

 private:
  FlowError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::size_t length_ = 0;
  std::size_t limit_ = 0;
};

// The first bound broken, in a fixed order: queue depth, TCP chunk, UDP
// payload (1..65507), UDP idle time-out (10 s..1 h); none when all hold.
std::optional<FlowError> check_limits(const FlowLimits& limits);

}  // namespace skarn::app::embedded_flow

#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/app/inbound/failed_listener.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/proxy/outbound_handler.h"

// What the control loop needs of the engine's components, as small
// interfaces: the dispatcher, the outbound manager, the proxy manager's
// latency tests and the network reset implement them.
namespace skarn::app::control {

namespace asio = boost::asio;

// The dispatcher's routing mode (0 Global, 1 Rule, 2 Direct).
class RoutingModeTarget {
 public:
  virtual ~RoutingModeTarget() = default;
  virtual asio::awaitable<void> set_mode(std::uint8_t mode) = 0;
};

// Outbounds and groups by name.
class OutboundLookup {
 public:
  virtual ~OutboundLookup() = default;
  // Null when no outbound has that name.
  virtual asio::awaitable<proxy::AnyOutboundHandler> get_outbound(std::string name) = 0;
};

// A latency test result: (round trip, reported delay) or an error.
using Delay = Result<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>;

class LatencyTester {
 public:
  virtual ~LatencyTester() = default;
  // One result per proxy, in order.
  virtual asio::awaitable<std::vector<Delay>> url_test(std::vector<proxy::AnyOutboundHandler> proxies,
                                                       std::string url,
                                                       std::chrono::milliseconds timeout) = 0;
  // One test of one proxy, recorded in its latency history.
  virtual asio::awaitable<Delay> check(proxy::AnyOutboundHandler proxy, std::string url,
                                       std::chrono::milliseconds timeout) = 0;
  // Records a failed test for the proxy of that name.
  virtual asio::awaitable<void> record_failure(std::string name) = 0;
};

// The network reset (refresh the outbound interface, close connections of
// the old network, reset DNS clients).
class NetworkResetTarget {
 public:
  virtual ~NetworkResetTarget() = default;
  virtual asio::awaitable<Result<void>> reset(std::optional<std::uint32_t> interface_index,
                                              runtime::CancellationToken token) = 0;
};

// The engine's listeners that are down with an error.
class ListenerHealth {
 public:
  virtual ~ListenerHealth() = default;
  virtual std::vector<inbound::FailedListener> failed_listeners() = 0;
};

// Whole milliseconds of the reported delay; none for an error or for more
// than fits in 32 bits.
std::optional<std::uint32_t> delay_to_millis(const Delay& delay);

}  // namespace skarn::app::control

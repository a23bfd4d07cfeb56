#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app {

// A node's latency as the rows show it.
struct ProxyLatencyStatus {
  enum class Kind : std::uint8_t { responded, untested, testing, timedOut, refused };
  Kind kind = Kind::untested;
  std::uint32_t milliseconds = 0;

  static ProxyLatencyStatus responded(std::uint32_t ms) { return {Kind::responded, ms}; }
  // "120 ms", "Untested", "Testing", "Timed out", "Refused", in the
  // application's language.
  std::string displayText() const;
  bool operator==(const ProxyLatencyStatus&) const = default;
};

// Whether the engine measured a figure or only a TCP probe did.
enum class ProxyLatencyConfidence : std::uint8_t { reachability, verified };

// The order of a group's member rows.
enum class ProxyNodeSort : std::uint8_t { byDefault, latency, name };
std::optional<ProxyNodeSort> proxy_node_sort_from(std::string_view raw);
std::string_view raw_value(ProxyNodeSort sort);
std::string title(ProxyNodeSort sort);
// Stable: profile order, ascending by the caller's key, or by name as a
// file browser compares names (case-insensitive, numbers by value).
std::vector<std::string> apply(ProxyNodeSort sort, std::vector<std::string> names,
                               const std::function<std::int64_t(const std::string&)>& latencyKey);

// Where a connection left the engine.
struct ConnectionOutlet {
  enum class Kind : std::uint8_t { proxied, direct, rejected };
  Kind kind = Kind::direct;
  std::string lastHop;  // proxied only
  bool operator==(const ConnectionOutlet&) const = default;
};

// The connections list's filter by outlet.
enum class ConnectionOutletFilter : std::uint8_t { all, proxied, direct, rejected };
inline constexpr ConnectionOutletFilter kAllOutletFilters[] = {ConnectionOutletFilter::all, ConnectionOutletFilter::proxied,
                                                               ConnectionOutletFilter::direct,
                                                               ConnectionOutletFilter::rejected};
std::optional<ConnectionOutletFilter> outlet_filter_from(std::string_view raw);
std::string_view raw_value(ConnectionOutletFilter filter);
std::string title(ConnectionOutletFilter filter);
// By the chain's last hop, the outlet ("→" and "->" both join hops):
// DIRECT (or no chain) is direct, REJECT or REJECT-DROP is rejected (any
// case); anything else is proxied through that hop.
ConnectionOutlet classify_outlet(std::string_view chain);
bool passes(ConnectionOutletFilter filter, const ConnectionOutlet& outlet);

// "Recognized", "Pending core check" or "Unsupported".
std::string core_status_title(int coreStatus);

// Orders names the way people read them: ignoring case, runs of digits by
// value. Negative, zero or positive like a three-way comparison.
int standard_compare(std::string_view a, std::string_view b);

}  // namespace app

#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/api/api_context.h"

// GET /flows: live and recently ended connections grouped by destination,
// the busiest groups first.
namespace skarn::app::api {

// One group: the connections with the same destination host text, port and
// network.
struct FlowRecord {
  std::string dst_host;
  std::uint16_t dst_port = 0;
  std::string protocol;  // "tcp" or "udp"
  std::vector<std::string> src_ips;  // distinct, in the order first seen
  std::uint64_t conn_count = 0;
  std::uint64_t active_count = 0;
  std::uint64_t closed_count = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t bytes_total = 0;
  // The first non-empty value met among the group's connections.
  std::string rule;
  std::string rule_payload;
  std::vector<std::string> chains;
  std::optional<std::string> country;
  std::optional<std::string> asn;
  std::chrono::system_clock::time_point last_seen = std::chrono::system_clock::time_point::min();

  // The keys in the order written, "lastSeen" as RFC 3339 UTC.
  nlohmann::ordered_json to_json() const;
};

// At most the largest `top` groups by bytes (ties keep no defined order).
// The table locks are held only while references are copied. `include_closed`
// counts the manager's recently ended connections too.
std::vector<FlowRecord> collect_flows(const dispatcher::StatisticsManager& statistics, std::size_t top,
                                      bool include_closed);

// The records as one JSON array ([] when there are none).
nlohmann::ordered_json flows_json(const std::vector<FlowRecord>& flows);

// The "top" query value as a count: absent 20, 0 counts as 1, above 500 as 500.
std::size_t flow_top(std::optional<std::uint64_t> requested);

void add_flow_routes(class RouteTable& routes, const ApiContext& context);

}  // namespace skarn::app::api

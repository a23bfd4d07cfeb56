/*
 * Aggregates connection trackers by destination and reports the groups with the most traffic as
 * JSON. For each request collect_flows builds a fresh map, lets merge fold every tracker into its
 * group, and only then computes totals, sorts and cuts the list. The route handler supplies the
 * limits from the query and passes the result to flows_json.
 */
#include "skarn-lib/app/api/flow_handlers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <tuple>

#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/common/utils/rfc3339.h"

namespace skarn::app::api {

namespace asio = boost::asio;

namespace {

using FlowGroupKey = std::tuple<std::string, std::uint16_t, std::string>;

// Adds one tracker to its group, creating the group on first sight. Any network other than Udp is
// filed under "tcp".
void merge(std::map<FlowGroupKey, FlowRecord>& groups, const dispatcher::TrackerInfo& t, bool live) {
  const session::Session& s = t.session;
  std::string protocol = s.network == session::Network::Udp ? "udp" : "tcp";
  FlowGroupKey key{s.destination.host(), s.destination.port(), protocol};
  // The key is passed as an lvalue, so it is copied into the map and can still be read below.
  auto [it, fresh] = groups.try_emplace(key);
  FlowRecord& g = it->second;
  if (fresh) {
    g.dst_host = std::get<0>(key);
    g.dst_port = std::get<1>(key);
    g.protocol = std::move(protocol);
  }
  std::string src = session::ip_to_string(s.source.ip);
  // A source without address text is left out of the list, but its connection still counts.
  if (!src.empty() && std::find(g.src_ips.begin(), g.src_ips.end(), src) == g.src_ips.end()) {
    g.src_ips.push_back(std::move(src));
  }
  ++g.conn_count;
  ++(live ? g.active_count : g.closed_count);
  g.upload_total += t.upload.load(std::memory_order_acquire);
  g.download_total += t.download.load(std::memory_order_acquire);
  // Each field is filled on its own, so within a group the rule may come from one connection and
  // the chains or country from another.
  if (g.rule.empty()) g.rule = t.rule;
  if (g.rule_payload.empty()) g.rule_payload = t.rule_payload;
  if (g.chains.empty() && t.chain) g.chains = t.chain->names();  // the chain's own lock
  if (!g.country && s.country) g.country = s.country;
  if (!g.asn && s.asn) g.asn = s.asn;
  // The greatest `start` in the group, not the time of its last traffic.
  g.last_seen = std::max(g.last_seen, t.start);
}

}  // namespace

nlohmann::ordered_json FlowRecord::to_json() const {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  return nlohmann::ordered_json{{"dstHost", dst_host},
                                {"dstPort", dst_port},
                                {"protocol", protocol},
                                {"srcIps", src_ips},
                                {"connCount", conn_count},
                                {"activeCount", active_count},
                                {"closedCount", closed_count},
                                {"uploadTotal", upload_total},
                                {"downloadTotal", download_total},
                                {"bytesTotal", bytes_total},
                                {"rule", rule},
                                {"rulePayload", rule_payload},
                                {"chains", chains},
                                {"country", optional_text(country)},
                                {"asn", optional_text(asn)},
                                {"lastSeen", utils::rfc3339_utc(last_seen)}};
}

std::vector<FlowRecord> collect_flows(const dispatcher::StatisticsManager& statistics, std::size_t top,
                                      bool include_closed) {
  std::map<FlowGroupKey, FlowRecord> groups;
  // Live connections go first, so their rule, chains, country and ASN take precedence over those
  // of closed ones.
  for (const auto& t : statistics.connections()) merge(groups, *t, true);
  if (include_closed) {
    for (const auto& t : statistics.closed_connections()) merge(groups, *t, false);
  }
  std::vector<FlowRecord> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) {
    // The sort below needs this sum, and it is final only once every tracker is merged. Moving the
    // record out is fine because the map is not read again.
    g.bytes_total = g.upload_total + g.download_total;
    out.push_back(std::move(g));
  }
  // Being stable, the sort leaves groups with equal totals in map order: by host text, then port,
  // then "tcp" before "udp".
  std::stable_sort(out.begin(), out.end(),
                   [](const FlowRecord& a, const FlowRecord& b) { return a.bytes_total > b.bytes_total; });
  if (out.size() > top) out.resize(top);
  return out;
}

nlohmann::ordered_json flows_json(const std::vector<FlowRecord>& flows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& flow : flows) out.push_back(flow.to_json());
  return out;
}

std::size_t flow_top(std::optional<std::uint64_t> requested) {
  // Clamped while still 64 bits wide, so a huge request becomes 500 before the cast could cut it
  // down on a platform with a narrower size_t.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested.value_or(20), 1, 500));
}

void add_flow_routes(RouteTable& routes, const ApiContext& context) {
  routes.add("GET", "/flows", [statistics = context.statistics](Request& request) -> asio::awaitable<Response> {
    QueryReader query(request);
    std::optional<std::uint64_t> top;
    std::optional<bool> include_closed;
    std::optional<std::string> group_by;    // accepted, no effect
    std::optional<std::uint64_t> interval;  // likewise
    if (auto refusal = query.u64("top", top)) co_return std::move(*refusal);
    if (auto refusal = query.boolean("include_closed", include_closed)) co_return std::move(*refusal);
    // Both values without effect are still read, so a refusal from either ends the request.
    if (auto refusal = query.text("group_by", group_by)) co_return std::move(*refusal);
    if (auto refusal = query.u64("interval", interval)) co_return std::move(*refusal);
    auto flows = collect_flows(*statistics, flow_top(top), include_closed.value_or(true));
    co_return Response::json(flows_json(flows).dump());
  });
}

}  // namespace skarn::app::api

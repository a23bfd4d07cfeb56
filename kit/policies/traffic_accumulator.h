#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "kit/values/date.h"
#include "kit/values/telemetry.h"
#include "kit/values/traffic_ledger.h"

namespace kit {

// What one snapshot added, by application and by node.
struct TrafficSampleAttribution {
  TrafficVolume total;
  std::map<std::string, TrafficVolume> apps;
  std::map<std::string, TrafficVolume> nodes;
  bool operator==(const TrafficSampleAttribution&) const = default;
};

// Turns successive telemetry snapshots into traffic increments.
//
// The total is the growth of the engine's own byte counters since the
// previous snapshot, so a connection that opened and closed between two
// snapshots counts too. The engine's counters start with its session: the
// first snapshot of a session counts them in full, as does a snapshot whose
// counters went down (a new engine under the same session). Only right
// after a reset within a session, when what came before is not to be
// counted, the counters merely set the baseline; a reset that names when
// recording started does the same for any session that began before then.
//
// The split by application and node comes from the engine's flow table
// (per application and chain, ended connections included) when the
// snapshot carries one: each entry's growth since the previous snapshot,
// so the parts add up to the total. Without one it is estimated from the
// listed connections: each one's counters are compared with the previous
// snapshot, and a connection seen for the first time counts in full when
// it started in this session, else only from now on. A total never reads
// less than its parts.
class TrafficStatisticsAccumulator {
 public:
  using AppKey = std::function<std::string(const ConnectionTelemetry&)>;

  // Counting starts afresh; with `recordingSince`, nothing the engine
  // counted before that moment is counted.
  void reset(std::optional<Date> recordingSince = std::nullopt) {
    last_.clear();
    lastFlows_.reset();
    lastTotals_.reset();
    sessionAtReset_ = lastSession_;
    recordingSince_ = recordingSince;
  }
  // `sessionStartedAt` is when the engine's session began, none when it is
  // not known (then `at` stands in for it and counters count only from the
  // second snapshot on).
  TrafficSampleAttribution ingest(const NetworkTelemetrySnapshot& snapshot, std::optional<Date> sessionStartedAt,
                                  Date at, const AppKey& appKey);

  // The node that carried a connection: the last name of its chain.
  static std::string node_of(const ConnectionTelemetry& c);

 private:
  using Key = std::tuple<std::uint8_t, std::string, std::uint16_t, std::uint64_t>;
  using FlowKey = std::tuple<std::string, std::string, std::string>;
  // The splits by the flow table; `countsInFull` when entries met for the
  // first time in this session count from zero.
  void attributeFlows(const NetworkTelemetrySnapshot& snapshot, bool countsInFull, const AppKey& appKey,
                      TrafficSampleAttribution& out);
  std::map<Key, TrafficVolume> last_;
  std::optional<std::map<FlowKey, TrafficVolume>> lastFlows_;
  std::optional<TrafficVolume> lastTotals_;
  std::optional<Date> lastSession_;
  std::optional<Date> sessionAtReset_;
  std::optional<Date> recordingSince_;
};

// The application key a connection is grouped under: the grouping key of
// its source's `SourceAppIdentity`, "unknown" when it reports none.
std::string source_app_grouping_key(const ConnectionTelemetry& c);

}  // namespace kit

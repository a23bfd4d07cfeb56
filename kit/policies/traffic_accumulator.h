#pragma once

#include <functional>
#include <map>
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

// Turns successive telemetry snapshots into traffic increments: each
// connection's byte counters are compared with the previous snapshot; a
// connection seen for the first time counts in full when it started in this
// session, else only from now on.
class TrafficStatisticsAccumulator {
 public:
  using AppKey = std::function<std::string(const ConnectionTelemetry&)>;

  void reset() { last_.clear(); }
  TrafficSampleAttribution ingest(const NetworkTelemetrySnapshot& snapshot, Date sessionStartedAt, const AppKey& appKey);

  // The node that carried a connection: the last name of its chain.
  static std::string node_of(const ConnectionTelemetry& c);

 private:
  using Key = std::tuple<std::uint8_t, std::string, std::uint16_t, std::uint64_t>;
  std::map<Key, TrafficVolume> last_;
};

// The application key a connection is grouped under: the grouping key of
// its source's `SourceAppIdentity`, "unknown" when it reports none.
std::string source_app_grouping_key(const ConnectionTelemetry& c);

}  // namespace kit

#include "kit/policies/traffic_accumulator.h"

#include <algorithm>

#include "kit/values/source_app_identity.h"

namespace kit {

std::string source_app_grouping_key(const ConnectionTelemetry& c) {
  return SourceAppIdentity::groupingKeyOf(c.sourceSigningIdentifier, c.sourceExecutablePath);
}

std::string TrafficStatisticsAccumulator::node_of(const ConnectionTelemetry& c) {
  static constexpr std::string_view separator = " → ";
  auto at = c.chain.rfind(separator);
  return at == std::string::npos ? c.chain : c.chain.substr(at + separator.size());
}

TrafficSampleAttribution TrafficStatisticsAccumulator::ingest(const NetworkTelemetrySnapshot& snapshot,
                                                              std::optional<Date> session, Date at,
                                                              const AppKey& appKey) {
  const Date sessionStartedAt = session.value_or(at);
  TrafficSampleAttribution out;
  std::map<Key, TrafficVolume> seen;
  for (const auto& c : snapshot.connections) {
    Key key{static_cast<std::uint8_t>(c.transport), c.destination, c.destinationPort, c.startedAtUnixMilliseconds};
    TrafficVolume now{c.uploadBytes, c.downloadBytes};
    TrafficVolume delta;
    if (auto it = last_.find(key); it != last_.end()) {
      delta.uploadBytes = now.uploadBytes >= it->second.uploadBytes ? now.uploadBytes - it->second.uploadBytes : 0;
      delta.downloadBytes =
          now.downloadBytes >= it->second.downloadBytes ? now.downloadBytes - it->second.downloadBytes : 0;
    } else if (static_cast<std::int64_t>(c.startedAtUnixMilliseconds) >= unix_ms(sessionStartedAt)) {
      delta = now;
    }
    seen[key] = now;
    if (delta.total() == 0) continue;
    out.total += delta;
    out.apps[appKey ? appKey(c) : source_app_grouping_key(c)] += delta;
    auto node = node_of(c);
    if (!node.empty()) out.nodes[node] += delta;
  }
  last_ = std::move(seen);

  const TrafficVolume totals{snapshot.uploadTotal, snapshot.downloadTotal};
  std::optional<TrafficVolume> baseline;
  if (session && session != lastSession_) {
    // A session not seen before: its engine counted from zero, unless the
    // statistics were reset while it ran.
    if (session != sessionAtReset_ || lastTotals_) baseline = TrafficVolume{};
  } else {
    baseline = lastTotals_;
  }
  if (session) lastSession_ = session;
  if (baseline) {
    auto grown = [](std::uint64_t after, std::uint64_t before) { return after >= before ? after - before : after; };
    out.total.uploadBytes = std::max(out.total.uploadBytes, grown(totals.uploadBytes, baseline->uploadBytes));
    out.total.downloadBytes =
        std::max(out.total.downloadBytes, grown(totals.downloadBytes, baseline->downloadBytes));
  }
  lastTotals_ = totals;
  return out;
}

}  // namespace kit

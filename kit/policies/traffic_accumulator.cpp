/*
 * Turns successive readings of running counters into the traffic added since the previous one,
 * split by app and by node. Each sample is compared with the tables and totals remembered from the
 * last, then replaces them, so samples must arrive in time order. When a snapshot has flows, they
 * supply the split and connections are only remembered. The totals then raise the sum to cover
 * traffic that no entry accounts for.
 */
#include "kit/policies/traffic_accumulator.h"

#include <algorithm>

#include "kit/values/source_app_identity.h"

namespace kit {

std::string source_app_grouping_key(const ConnectionTelemetry& c) {
  return SourceAppIdentity::groupingKeyOf(c.sourceSigningIdentifier, c.sourceExecutablePath);
}

std::string TrafficStatisticsAccumulator::node_of(const ConnectionTelemetry& c) {
  static constexpr std::string_view separator = " → ";
  // The last hop is the node: "A → B" gives "B", and a chain without a separator is used whole.
  auto at = c.chain.rfind(separator);
  return at == std::string::npos ? c.chain : c.chain.substr(at + separator.size());
}

namespace {

TrafficVolume grown_since(TrafficVolume now, TrafficVolume before) {
  // Counters that went down belong to a new engine: they count from zero.
  auto grown = [](std::uint64_t after, std::uint64_t earlier) { return after >= earlier ? after - earlier : after; };
  // Going from 900 to 950 adds 50, while going from 900 to 40 adds 40. Each direction is judged by
  // itself.
  return {grown(now.uploadBytes, before.uploadBytes), grown(now.downloadBytes, before.downloadBytes)};
}

}  // namespace

void TrafficStatisticsAccumulator::attributeFlows(const NetworkTelemetrySnapshot& snapshot, bool countsInFull,
                                                  const AppKey& appKey, TrafficSampleAttribution& out) {
  std::map<FlowKey, TrafficVolume> seen;
  for (const auto& f : snapshot.flows) {
    FlowKey key{f.firstText, f.secondText, f.chain};
    const TrafficVolume now{f.first, f.second};
    TrafficVolume delta;
    // Once an earlier table exists, a flow missing from it is new and counts in full. Without one,
    // the flow counts only if countsInFull is set; otherwise it just becomes the starting point
    // for the next sample.
    if (lastFlows_) {
      auto it = lastFlows_->find(key);
      delta = it != lastFlows_->end() ? grown_since(now, it->second) : now;
    } else if (countsInFull) {
      delta = now;
    }
    seen[key] = now;
    if (delta.total() == 0) continue;
    ConnectionTelemetry as;
    as.sourceSigningIdentifier = f.firstText;
    as.sourceExecutablePath = f.secondText;
    as.chain = f.chain;
    out.apps[appKey ? appKey(as) : source_app_grouping_key(as)] += delta;
    auto node = node_of(as);
    if (!node.empty()) out.nodes[node] += delta;
    out.total += delta;
  }
  lastFlows_ = std::move(seen);
}

TrafficSampleAttribution TrafficStatisticsAccumulator::ingest(const NetworkTelemetrySnapshot& snapshot,
                                                              std::optional<Date> session, Date at,
                                                              const AppKey& appKey) {
  const Date sessionStartedAt = session.value_or(at);
  // Nothing from before recording started counts, whatever the session.
  const bool startedBeforeRecording = recordingSince_ && sessionStartedAt < *recordingSince_;
  const Date countsFrom = startedBeforeRecording ? *recordingSince_ : sessionStartedAt;

  const TrafficVolume totals{snapshot.uploadTotal, snapshot.downloadTotal};
  std::optional<TrafficVolume> baseline;
  if (session && session != lastSession_) {
    // A session not seen before: its engine counted from zero, unless the
    // statistics were reset while it ran.
    lastFlows_.reset();
    // When neither case applies, baseline stays empty: the totals are only stored, and this
    // sample's sum comes from its entries alone.
    if (!startedBeforeRecording && (session != sessionAtReset_ || lastTotals_)) baseline = TrafficVolume{};
  } else {
    baseline = lastTotals_;
  }
  if (session) lastSession_ = session;

  TrafficSampleAttribution out;
  std::map<Key, TrafficVolume> seen;
  for (const auto& c : snapshot.connections) {
    Key key{static_cast<std::uint8_t>(c.transport), c.destination, c.destinationPort, c.startedAtUnixMilliseconds};
    TrafficVolume now{c.uploadBytes, c.downloadBytes};
    TrafficVolume delta;
    if (auto it = last_.find(key); it != last_.end()) {
      // A counter that went down adds nothing here, unlike in grown_since; the check also keeps
      // the unsigned subtraction from wrapping.
      delta.uploadBytes = now.uploadBytes >= it->second.uploadBytes ? now.uploadBytes - it->second.uploadBytes : 0;
      delta.downloadBytes =
          now.downloadBytes >= it->second.downloadBytes ? now.downloadBytes - it->second.downloadBytes : 0;
    } else if (static_cast<std::int64_t>(c.startedAtUnixMilliseconds) >= unix_ms(countsFrom)) {
      // An older connection met for the first time leaves delta at zero, because its bytes may
      // predate counting; it is still remembered below.
      delta = now;
    }
    seen[key] = now;
    // Counting connections as well as flows would add the same traffic twice.
    if (delta.total() == 0 || !snapshot.flows.empty()) continue;
    out.total += delta;
    out.apps[appKey ? appKey(c) : source_app_grouping_key(c)] += delta;
    auto node = node_of(c);
    if (!node.empty()) out.nodes[node] += delta;
  }
  last_ = std::move(seen);
  // Flows met before any earlier table count from zero exactly when the
  // totals do.
  if (!snapshot.flows.empty()) attributeFlows(snapshot, baseline && *baseline == TrafficVolume{}, appKey, out);

  if (baseline) {
    const auto grown = grown_since(totals, *baseline);
    // Traffic of a connection that closed between samples shows only in the totals. If they grew
    // by 500 and the entries explain 300, the sum is 500 while the apps still add up to 300.
    out.total.uploadBytes = std::max(out.total.uploadBytes, grown.uploadBytes);
    out.total.downloadBytes = std::max(out.total.downloadBytes, grown.downloadBytes);
  }
  lastTotals_ = totals;
  return out;
}

}  // namespace kit

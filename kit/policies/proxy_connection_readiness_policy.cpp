/*
 * Decides which groups to verify, whether a route is automatic, and in what order candidates are
 * tried. The functions keep no state, so each result depends on the arguments alone. For an
 * automatic route, a caller can order the members, probe them and then pick the winner from the
 * measurements.
 */
#include "kit/policies/proxy_connection_readiness_policy.h"

#include <algorithm>
#include <set>

#include "kit/core/text.h"

namespace kit {

std::vector<ProxyGroupConfigurationSummary> ProxyConnectionReadinessPolicy::groupsToVerify(
    const ProfileConfigurationSummary& summary) {
  // With A listing B and n1, and B listing n2, the set holds B, n1 and n2, so only A is an entry
  // group. If A and B list each other, no entry is left and both are returned.
  std::set<std::string, std::less<>> named;
  for (const auto& group : summary.proxyGroups) {
    if (group.name != globalGroupName) named.insert(group.members.begin(), group.members.end());
  }
  std::vector<ProxyGroupConfigurationSummary> entries;
  std::vector<ProxyGroupConfigurationSummary> all;
  for (const auto& group : summary.proxyGroups) {
    if (group.name == globalGroupName) continue;
    all.push_back(group);
    if (!named.count(group.name)) entries.push_back(group);
  }
  return entries.empty() ? all : entries;
}

bool ProxyConnectionReadinessPolicy::isAutomaticGroupType(std::string_view type) {
  const std::string lower = ascii_lower(type);
  return lower == "url-test" || lower == "fallback" || lower == "load-balance";
}

ProxyConnectionReadinessPolicy::RouteIntent ProxyConnectionReadinessPolicy::routeIntent(
    const std::string& selectedMember, const ProfileConfigurationSummary& summary) {
  for (const auto& group : summary.proxyGroups) {
    if (group.name == selectedMember && isAutomaticGroupType(group.type)) {
      return {RouteIntent::Behavior::automatic, group};
    }
  }
  // The default is manual with no child, which also covers a name that matches no group.
  return {};
}

std::vector<std::string> ProxyConnectionReadinessPolicy::orderedRouteCandidates(
    const std::optional<std::string>& selectedMember, const std::vector<std::string>& summaryMembers,
    const std::vector<std::string>& snapshotMembers, const ProxyLatencyState& latency) {
  const auto& members = snapshotMembers.empty() ? summaryMembers : snapshotMembers;
  auto delay = [&](const std::string& member) -> std::uint64_t {
    for (const auto& r : latency.results) {
      if (r.member == member && r.delayMilliseconds) return *r.delayMilliseconds;
    }
    // Widened to 64 bits so that adding 1 cannot wrap to 0; an unmeasured member therefore sorts
    // after every measured one.
    return std::uint64_t(noLatency) + 1;
  };
  std::vector<std::string> out;
  for (const auto& member : members) {
    if (std::find(out.begin(), out.end(), member) == out.end()) out.push_back(member);
  }
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    auto da = delay(a), db = delay(b);
    if (da != db) return da < db;
    // With n1 at 80 and n2 and n3 at 50, selecting n3 gives n3, n2, n1. Other ties keep their
    // listed order because the sort is stable.
    return selectedMember && a == *selectedMember && b != *selectedMember;
  });
  return out;
}

std::optional<ProxyConnectionReadinessPolicy::ProbeMeasurement> ProxyConnectionReadinessPolicy::fastestSuccessfulProbe(
    const std::vector<ProbeMeasurement>& measurements) {
  std::optional<ProbeMeasurement> best;
  for (const auto& m : measurements) {
    // An empty status is unequal to 204 too, so failed candidates are skipped here.
    if (m.statusCode != 204) continue;
    if (!best || m.latencyMilliseconds < best->latencyMilliseconds) best = m;
  }
  return best;
}

}  // namespace kit

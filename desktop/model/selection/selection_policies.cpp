#include "desktop/model/selection/selection_policies.h"

#include <algorithm>
#include <set>

#include "kit/core/text.h"

namespace app::selection_policy {

bool is_group_type(const kit::ProxyGroupConfigurationSummary& group, std::string_view type) {
  return kit::ascii_lower(group.type) == type;
}

bool is_automatic_group(const kit::ProxyGroupConfigurationSummary& group) {
  return is_group_type(group, "url-test") || is_group_type(group, "fallback") ||
         is_group_type(group, "load-balance");
}

const kit::ProxyGroupConfigurationSummary* find_group(const kit::ProfileConfigurationSummary& summary,
                                                      std::string_view name) {
  for (const auto& group : summary.proxyGroups) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

std::vector<kit::ProxyGroupConfigurationSummary> groups_to_verify(const kit::ProfileConfigurationSummary& summary) {
  std::set<std::string> named;
  for (const auto& group : summary.proxyGroups) named.insert(group.members.begin(), group.members.end());
  std::vector<kit::ProxyGroupConfigurationSummary> out;
  for (const auto& group : summary.proxyGroups) {
    if (group.name == kGlobalGroup || named.count(group.name)) continue;
    out.push_back(group);
  }
  return out;
}

RouteIntent route_intent(const std::string& selectedMember, const kit::ProfileConfigurationSummary& summary) {
  const auto* child = find_group(summary, selectedMember);
  if (child && is_automatic_group(*child)) return {RouteIntent::Behaviour::automatic, *child};
  return {};
}

bool hot_switch_accepts(const std::string& requested, const kit::ProfileConfigurationSummary&,
                        const kit::ProxyLatencyState& latency) {
  bool anyAnswered = false;
  for (const auto& result : latency.results) {
    if (result.member == requested) return result.delayMilliseconds.has_value();
    anyAnswered = anyAnswered || result.delayMilliseconds.has_value();
  }
  return anyAnswered;
}

std::vector<std::string> ordered_route_candidates(const std::optional<std::string>& selectedMember,
                                                  const std::vector<std::string>& summaryMembers,
                                                  const std::vector<std::string>& snapshotMembers,
                                                  const kit::ProxyLatencyState& latency) {
  const auto& members = snapshotMembers.empty() ? summaryMembers : snapshotMembers;
  auto delay = [&](const std::string& member) -> std::uint64_t {
    for (const auto& r : latency.results) {
      if (r.member == member && r.delayMilliseconds) return *r.delayMilliseconds;
    }
    return std::uint64_t(kNoLatency) + 1;
  };
  std::vector<std::string> out;
  for (const auto& member : members) {
    if (std::find(out.begin(), out.end(), member) == out.end()) out.push_back(member);
  }
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    auto da = delay(a), db = delay(b);
    if (da != db) return da < db;
    return selectedMember && a == *selectedMember && b != *selectedMember;
  });
  return out;
}

std::vector<std::string> ordered_candidates(std::vector<std::string> candidates,
                                            const std::optional<std::string>& preferred) {
  if (!preferred) return candidates;
  auto it = std::find(candidates.begin(), candidates.end(), *preferred);
  if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
  return candidates;
}

std::optional<ProbeMeasurement> fastest_successful_probe(const std::vector<ProbeMeasurement>& measurements) {
  std::optional<ProbeMeasurement> best;
  for (const auto& m : measurements) {
    if (m.statusCode != 204) continue;
    if (!best || m.latencyMilliseconds < best->latencyMilliseconds) best = m;
  }
  return best;
}

std::optional<std::string> adjacent_member(const std::vector<std::string>& members,
                                           const std::optional<std::string>& selectedMember,
                                           CycleDirection direction) {
  if (members.empty()) return std::nullopt;
  auto it = selectedMember ? std::find(members.begin(), members.end(), *selectedMember) : members.end();
  if (it == members.end()) return direction == CycleDirection::next ? members.front() : members.back();
  const auto n = members.size();
  auto index = static_cast<std::size_t>(it - members.begin());
  index = direction == CycleDirection::next ? (index + 1) % n : (index + n - 1) % n;
  return members[index];
}

}  // namespace app::selection_policy

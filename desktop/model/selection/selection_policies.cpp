/*
 * Answers questions about proxy groups and their members from the arguments alone, without keeping
 * state or changing the caller's data. The group helpers classify and find entries of a profile
 * summary, while the others judge a measured switch, reorder candidates and step through a member
 * list.
 */
#include "desktop/model/selection/selection_policies.h"

#include <algorithm>

#include "kit/core/text.h"
#include "kit/policies/proxy_connection_readiness_policy.h"

namespace app::selection_policy {

// Only the group's own type is lowered, so `type` must be passed in lower case.
bool is_group_type(const kit::ProxyGroupConfigurationSummary& group, std::string_view type) {
  return kit::ascii_lower(group.type) == type;
}

bool is_automatic_group(const kit::ProxyGroupConfigurationSummary& group) {
  return kit::ProxyConnectionReadinessPolicy::isAutomaticGroupType(group.type);
}

bool is_builtin_outlet(std::string_view member) {
  const auto lower = kit::ascii_lower(member);
  return lower == "direct" || lower == "reject" || lower == "reject-drop";
}

// The pointer refers into `summary` and is valid only while that group stays in place there. Names
// match exactly, the first match wins, and null means none.
const kit::ProxyGroupConfigurationSummary* find_group(const kit::ProfileConfigurationSummary& summary,
                                                      std::string_view name) {
  for (const auto& group : summary.proxyGroups) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

bool hot_switch_accepts(const std::string& requested, const kit::ProfileConfigurationSummary&,
                        const kit::ProxyLatencyState& latency) {
  bool anyAnswered = false;
  for (const auto& result : latency.results) {
    // The requested member's own result settles it, whatever the others did: with A answered and B
    // silent, a switch to B is refused. No results at all also means refusal.
    if (result.member == requested) return result.delayMilliseconds.has_value();
    anyAnswered = anyAnswered || result.delayMilliseconds.has_value();
  }
  return anyAnswered;
}

std::vector<std::string> ordered_candidates(std::vector<std::string> candidates,
                                            const std::optional<std::string>& preferred) {
  if (!preferred) return candidates;
  auto it = std::find(candidates.begin(), candidates.end(), *preferred);
  // Rotating keeps the others in order: [A, B, C] with C preferred becomes [C, A, B], where a swap
  // would give [C, B, A].
  if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
  return candidates;
}

std::optional<std::string> adjacent_member(const std::vector<std::string>& members,
                                           const std::optional<std::string>& selectedMember,
                                           CycleDirection direction) {
  if (members.empty()) return std::nullopt;
  auto it = selectedMember ? std::find(members.begin(), members.end(), *selectedMember) : members.end();
  // A selected member that is no longer in the list is treated like no selection.
  if (it == members.end()) return direction == CycleDirection::next ? members.front() : members.back();
  const auto n = members.size();
  auto index = static_cast<std::size_t>(it - members.begin());
  // Adding n before subtracting keeps the unsigned index from wrapping below zero: from index 0 of
  // 3, previous gives (0 + 3 - 1) % 3 = 2.
  index = direction == CycleDirection::next ? (index + 1) % n : (index + n - 1) % n;
  return members[index];
}

}  // namespace app::selection_policy

/*
 * Chooses which member a failover group should use and counts its answers in a row to tell when
 * the group may return to it. The two policy functions keep no state, while the tracker holds one
 * count per group.
 */
#include "desktop/model/lifecycle/failover_policy.h"

#include <algorithm>

namespace app {

std::optional<std::string> ProxyFailoverPolicy::preferredMember(const std::optional<std::string>& stored,
                                                                const std::optional<std::string>& current,
                                                                const std::vector<std::string>& members) {
  auto member = [&](const std::optional<std::string>& name) {
    return name && std::find(members.begin(), members.end(), *name) != members.end();
  };
  if (member(stored)) return stored;
  if (member(current)) return current;
  if (!members.empty()) return members.front();
  return std::nullopt;
}

std::vector<std::string> ProxyFailoverPolicy::orderedCandidates(std::vector<std::string> candidates,
                                                                const std::optional<std::string>& preferred) {
  if (!preferred) return candidates;
  auto it = std::find(candidates.begin(), candidates.end(), *preferred);
  // Rotating up to and including the match keeps the order of the rest: a, b, c with c preferred
  // becomes c, a, b.
  if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
  return candidates;
}

bool ProxyFailoverRecoveryTracker::record(const std::string& group, bool preferredResponded) {
  if (!preferredResponded) {
    streaks_.erase(group);
    return false;
  }
  // An unseen group starts at 0, so with a required streak of 2 the second answer in a row gives
  // true.
  return ++streaks_[group] >= required_;
}

int ProxyFailoverRecoveryTracker::streak(const std::string& group) const {
  auto it = streaks_.find(group);
  return it == streaks_.end() ? 0 : it->second;
}

}  // namespace app

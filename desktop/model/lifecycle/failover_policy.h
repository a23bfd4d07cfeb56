#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app {

// How a failover group picks and orders its members.
struct ProxyFailoverPolicy {
  // The stored choice when it is still a member, else the member in use
  // when it is one, else the first member; none for an empty group.
  static std::optional<std::string> preferredMember(const std::optional<std::string>& stored,
                                                    const std::optional<std::string>& current,
                                                    const std::vector<std::string>& members);
  // The candidates with the preferred member moved to the front.
  static std::vector<std::string> orderedCandidates(std::vector<std::string> candidates,
                                                    const std::optional<std::string>& preferred);
};

// Per group, the run of probes in a row in which the preferred member
// answered; a group returns once the run reaches the required streak.
class ProxyFailoverRecoveryTracker {
 public:
  explicit ProxyFailoverRecoveryTracker(int requiredStreak) : required_(requiredStreak < 1 ? 1 : requiredStreak) {}
  // Answers true when the group should return to its preferred member; a
  // probe without an answer breaks the run.
  bool record(const std::string& group, bool preferredResponded);
  void reset(const std::string& group) { streaks_.erase(group); }
  void resetAll() { streaks_.clear(); }
  int streak(const std::string& group) const;

 private:
  int required_;
  std::map<std::string, int> streaks_;
};

}  // namespace app

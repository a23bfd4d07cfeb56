#pragma once

#include <string_view>
#include <vector>

#include "kit/rules/connection_destination_rule_planner.h"

namespace app {

// The framework's planner under the names the connections page calls.
using ConnectionRuleCandidate = kit::ConnectionDestinationRuleCandidate;
inline std::vector<ConnectionRuleCandidate> connection_rule_candidates(std::string_view destination) {
  return kit::ConnectionDestinationRulePlanner::candidates(destination);
}

}  // namespace app

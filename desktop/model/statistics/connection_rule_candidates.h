#pragma once

#include <string>
#include <vector>

#include "kit/values/custom_rule.h"

namespace app {

// A rule the connections page offers for a connection's destination.
struct ConnectionRuleCandidate {
  kit::CustomRuleKind kind = kit::CustomRuleKind::domain;
  std::string value;
  bool noResolve = false;
  bool operator==(const ConnectionRuleCandidate&) const = default;
};

// The rules offered for a destination (the host or address, no port):
// an IPv4 address as its /32 and an IPv6 address as its /128, both
// without resolving; a name as itself and, when it has a parent of two
// labels or more, that parent as a suffix. Nothing for an empty text or a
// name without a dot.
std::vector<ConnectionRuleCandidate> connection_rule_candidates(std::string destination);

}  // namespace app

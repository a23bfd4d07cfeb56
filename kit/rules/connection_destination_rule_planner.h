#pragma once

#include <string_view>
#include <vector>

#include "kit/values/custom_rule.h"

namespace kit {

// A custom rule the connections page offers for a connection's
// destination: its kind, its value as it will be stored, and whether it
// matches without resolving names.
struct ConnectionDestinationRuleCandidate {
  CustomRuleKind kind = CustomRuleKind::domain;
  std::string value;
  bool noResolve = false;

  bool operator==(const ConnectionDestinationRuleCandidate&) const = default;
};

// The rules offered for a destination (the host or address, no port): an
// IPv4 address as its /32 and an IPv6 address (bracketed or not) as its
// /128, both without resolving; a name, lower-cased and without a final
// dot, as itself and, when it has a parent of two labels or more, that
// parent as a suffix. Nothing for an empty text, a name without a dot, or
// a value the custom rules would refuse, so every candidate can be stored.
struct ConnectionDestinationRulePlanner {
  static std::vector<ConnectionDestinationRuleCandidate> candidates(std::string_view destination);
};

}  // namespace kit

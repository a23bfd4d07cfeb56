#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/profiles/profile_configuration_summary.h"

namespace kit {

struct RouteMatchResult {
  RuleConfigurationSummary rule;
  std::int64_t ruleNumber = 0;  // from 1, as shown

  bool operator==(const RouteMatchResult&) const = default;
};

struct RouteMatchAssessment {
  // needsPort: a port rule is reached and the destination names no port;
  // the user can say it (host:port or a URL), unlike what only the running
  // engine knows.
  enum class Outcome : std::uint8_t { match, undecidable, noMatch, invalidDestination, needsPort };
  Outcome outcome = Outcome::noMatch;
  std::optional<RouteMatchResult> result;            // match
  std::optional<std::int64_t> undecidableRuleNumber;  // undecidable or needsPort, when one rule is to blame

  bool operator==(const RouteMatchAssessment&) const = default;
};

// A destination typed by the user: a host name, an IP address, host:port,
// [v6]:port or a URL (its scheme gives the port when none is written).
struct RouteDestination {
  std::string host;  // lower case, no trailing dot; an IP address in its canonical text
  bool isIP = false;
  std::optional<std::uint16_t> port;

  static std::optional<RouteDestination> parse(std::string_view text);
  bool operator==(const RouteDestination&) const = default;
};

// The route preview: walks the rules in order as the engine's router does
// and names the first that matches. A rule that needs what only the running
// engine knows (a DNS answer, the databases, the source application, a rule
// provider's list, the port of a destination typed without one) makes the
// result undecidable at that rule rather than a guess; rules the engine
// would skip for this destination are skipped here too.
struct RouteMatchEngine {
  static RouteMatchAssessment assess(std::string_view destination, const std::vector<RuleConfigurationSummary>& rules,
                                     std::optional<std::int64_t> totalRuleCount = std::nullopt);
};

}  // namespace kit

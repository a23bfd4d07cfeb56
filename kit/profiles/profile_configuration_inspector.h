#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"
#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/custom_rule.h"

namespace kit {

// Reads a profile text with the engine's own YAML reader (anchors, aliases
// and merge keys as the engine resolves them) and summarises it. The
// enabled custom rules come first in the rule list, as the engine matches
// them. Only a text that is not YAML, or whose top level is not a mapping,
// fails ("invalidProfile"); odd entries inside are skipped or reported by
// their core status, never fatal, so the app can show what a profile holds
// before the engine's check.
struct ProfileConfigurationInspector {
  static Result<ProfileConfigurationSummary> inspect(std::string_view yaml,
                                                     const std::vector<CustomRule>& customRules);
  // The summary's required routing resources alone, in kind order: those
  // the rules (the enabled custom rules included), rule providers and DNS
  // section name. A text that is not a profile needs none.
  static std::vector<RoutingResourceKind> requiredRoutingResources(std::string_view yaml,
                                                                   const std::vector<CustomRule>& customRules = {});
  // The health-check address ("url") the profile gives the named group, as
  // written; empty when the group names none or the text is no profile.
  static std::string groupTestURL(std::string_view yaml, std::string_view group);
};

}  // namespace kit

#pragma once

#include <string_view>
#include <vector>

#include "kit/values/custom_rule.h"
#include "kit/values/routing_resource.h"

namespace kit {

// The kinds a profile needs, in kind order: those its rules (the enabled
// custom rules included), rule providers and DNS section name, read as the
// engine reads the profile. A text that is not a profile needs none.
std::vector<RoutingResourceKind> required_routing_resources(std::string_view yaml,
                                                            const std::vector<CustomRule>& customRules = {});

}  // namespace kit

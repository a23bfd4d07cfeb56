/*
 * Builds the controller API's JSON for a rule from the rule's own virtual answers.
 */
#include "skarn-lib/app/router/rule_matcher.h"

#include <nlohmann/json.hpp>

namespace skarn::app::router {

nlohmann::json RuleMatcher::api_view() const {
  return nlohmann::json{{"type", type_name()}, {"proxy", target()}, {"payload", payload()}, {"size", 0}};
}

}  // namespace skarn::app::router

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/geodata/geosite.h"
#include "skarn-lib/app/geodata/mmdb.h"
#include "skarn-lib/app/router/rule_matcher.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/config/rules/parsed_rule.h"

namespace skarn::app::router {

// What rules may refer to besides their own text. Without a provider map
// (the lines of a classical rule set) RULE-SET rules are refused.
struct RuleContext {
  mmdb::MmdbLookup country_db;
  std::shared_ptr<const geodata::GeoDataLookup> geosite;
  const RuleProviderMap* providers = nullptr;
};

// One matcher from one parsed rule. Errors are texts: "nested rule-set
// rules are unavailable", "rule provider {} was not loaded", the GeoSite
// matcher's and the logical parser's.
Result<RuleMatcherPtr> make_rule_matcher(const config::ParsedRule& rule, const RuleContext& context);

// A rule of the router's list: the matcher and the interface a session it
// matches leaves through ("interface=").
// Rule lists run to tens of thousands and "interface=" is rare, so the
// entry holds the name behind a pointer: 16 bytes instead of 48.
struct RuleEntry {
  std::unique_ptr<const std::string> interface;  // null: none given
  RuleMatcherPtr matcher;
};

// The router's list, in profile order; the first rule that cannot be built
// fails it with that rule's error.
Result<std::vector<RuleEntry>> build_rule_list(const std::vector<config::ParsedRule>& rules,
                                               const RuleContext& context);

}  // namespace skarn::app::router

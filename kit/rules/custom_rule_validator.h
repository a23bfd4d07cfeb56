#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"
#include "kit/values/custom_rule.h"

namespace kit {

struct RuleValidationResult {
  bool valid = true;
  std::string message;  // why not, for the user

  static RuleValidationResult ok() { return {}; }
  static RuleValidationResult invalid(std::string why) { return {false, std::move(why)}; }
  bool operator==(const RuleValidationResult&) const = default;
};

// Whether a custom rule's value suits its kind and its target is usable,
// and whether the engine reads the rule line it becomes.
struct CustomRuleValidator {
  static RuleValidationResult validate(CustomRuleKind kind, std::string_view value, const CustomRuleTarget& target);
  static RuleValidationResult validate(const CustomRule& rule);
};

// One rule line ("DOMAIN-SUFFIX,example.com,DIRECT[,no-resolve]") read and
// validated; "invalidCustomRule" with the reason.
Result<CustomRule> parse_custom_rule(std::string_view line, std::string id, std::string comment = {});

struct CustomRuleBatchReport {
  static constexpr std::size_t kMaximumRules = 500;

  struct RejectedLine {
    std::int64_t lineNumber = 0;  // from 1
    std::string text;             // the line as pasted, trimmed
    std::string reason;

    bool operator==(const RejectedLine&) const = default;
  };
  std::vector<CustomRule> accepted;  // in text order
  std::vector<RejectedLine> rejected;
  // More rule lines than one paste may carry: those after the first
  // kMaximumRules are left out (neither accepted nor rejected).
  bool exceededLimit = false;

  std::size_t acceptedCount() const { return accepted.size(); }
  std::size_t rejectedCount() const { return rejected.size(); }
};

// A pasted batch: one rule per line; blank lines and lines starting with
// '#' or "//" are skipped; a line of kind and value only takes
// `defaultTarget`; a line repeating an earlier accepted rule (same kind,
// value and target) is rejected as a duplicate. `rejection` may refuse an
// otherwise valid rule with a reason (for example an unknown GeoSite
// category). New rules get fresh ids.
CustomRuleBatchReport parse_custom_rule_batch(
    std::string_view text, const CustomRuleTarget& defaultTarget,
    const std::function<std::optional<std::string>(const CustomRule&)>& rejection = {});
// What a paste without a single rule line (empty, blank or only comments)
// is told: "noCustomRules".
Error custom_rule_batch_without_rules();

// The kinds the rule editor offers (application rules have their own section).
std::vector<CustomRuleKind> editable_custom_rule_kinds();

}  // namespace kit

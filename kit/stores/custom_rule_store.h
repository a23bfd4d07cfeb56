#pragma once

#include <vector>

#include "kit/core/app_group.h"
#include "kit/values/custom_rule.h"

namespace kit {

enum class CustomRuleMoveDirection : std::uint8_t { up, down };

// The user's own rules, ahead of the profile's, first rule first. New and
// imported rules take the top. Every change returns the whole new list.
// Errors: "customRuleNotFound", "duplicateCustomRule", "invalidCustomRule",
// "customRuleLimitExceeded" and the file errors.
class CustomRuleStore {
 public:
  static constexpr std::string_view kFile = "Rules/custom-rules.json";
  static constexpr std::size_t kMaximumRules = 2000;
  // A batch import may bring the list to at most this many rules.
  static constexpr std::size_t kMaximumImportTotal = 512;

  explicit CustomRuleStore(AppGroupRoot root) : root_(std::move(root)) {}

  Result<std::vector<CustomRule>> load() const;
  Result<std::vector<CustomRule>> add(CustomRule rule);
  Result<std::vector<CustomRule>> update(CustomRule rule);
  Result<std::vector<CustomRule>> setEnabled(std::string_view id, bool enabled);
  Result<std::vector<CustomRule>> remove(std::string_view id);
  // One step up or down among the rules that are not application rules.
  Result<std::vector<CustomRule>> move(std::string_view id, CustomRuleMoveDirection direction);
  // The batch at the top, in its order; refused whole past the limit.
  Result<std::vector<CustomRule>> importBatch(std::vector<CustomRule> batch);
  Result<std::vector<CustomRule>> replaceAll(std::vector<CustomRule> rules);

 private:
  Result<std::vector<CustomRule>> commit(std::vector<CustomRule> rules);
  AppGroupRoot root_;
};

}  // namespace kit

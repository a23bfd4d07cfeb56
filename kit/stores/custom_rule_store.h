#pragma once

#include <vector>

#include "kit/core/app_group.h"
#include "kit/values/custom_rule.h"

namespace kit {

enum class CustomRuleMoveDirection : std::uint8_t { up, down };

// The user's own rules, ahead of the profile's. Every change returns the
// whole new list. Errors: "customRuleNotFound", "duplicateCustomRule",
// "invalidCustomRule" and the file errors.
class CustomRuleStore {
 public:
  static constexpr std::string_view kFile = "Rules/custom-rules.json";
  static constexpr std::size_t kMaximumRules = 2000;

  explicit CustomRuleStore(AppGroupRoot root) : root_(std::move(root)) {}

  Result<std::vector<CustomRule>> load() const;
  Result<std::vector<CustomRule>> add(CustomRule rule);
  Result<std::vector<CustomRule>> update(CustomRule rule);
  Result<std::vector<CustomRule>> setEnabled(std::string_view id, bool enabled);
  Result<std::vector<CustomRule>> remove(std::string_view id);
  Result<std::vector<CustomRule>> move(std::string_view id, CustomRuleMoveDirection direction);
  Result<std::vector<CustomRule>> replaceAll(std::vector<CustomRule> rules);

 private:
  Result<std::vector<CustomRule>> commit(std::vector<CustomRule> rules);
  AppGroupRoot root_;
};

}  // namespace kit

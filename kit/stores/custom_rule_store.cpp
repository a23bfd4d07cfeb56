/*
 * Keeps the user's rules as one JSON list whose order is their priority. Apart from replaceAll,
 * every change loads the list, edits that copy and hands it to commit, which checks all of it and
 * rewrites the whole file. Nothing is cached between calls, and a change refused by a check leaves
 * the stored file as it was.
 */
#include "kit/stores/custom_rule_store.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "kit/stores/json_file.h"
#include "kit/stores/value_json.h"

namespace kit {
namespace {

Error not_found(std::string_view id) {
  return make_error("customRuleNotFound", "The rule " + std::string(id) + " no longer exists.");
}

// Target and options are left out on purpose: DOMAIN,a.com,DIRECT and DOMAIN,a.com,REJECT are the
// same match, and the lower one would never be reached.
bool same_match(const CustomRule& a, const CustomRule& b) { return a.kind == b.kind && a.value == b.value; }

}  // namespace

Result<std::vector<CustomRule>> CustomRuleStore::load() const {
  KIT_TRY(auto json, read_json_file(root_, kFile));
  // No file yet means no rules, which lets the first add work without any setup.
  if (!json) return std::vector<CustomRule>{};
  return json_decode("custom rules", [&] {
    std::vector<CustomRule> rules;
    for (const auto& r : json->at("rules")) rules.push_back(custom_rule_from_json(r));
    return rules;
  });
}

Result<std::vector<CustomRule>> CustomRuleStore::commit(std::vector<CustomRule> rules) {
  if (rules.size() > kMaximumRules) {
    return make_error("invalidCustomRule", "At most " + std::to_string(kMaximumRules) + " custom rules are kept.");
  }
  std::set<std::string> ids;
  for (const auto& r : rules) {
    // Each rule is written as a line and parsed again, so only rules that survive the line format
    // are stored. The parsed copy is not needed.
    KIT_TRY(auto checked, CustomRule::parse(r.toSkarnString(), r.id));
    (void)checked;
    // The other methods find a rule by its id, so an id must be present and unique. insert reports
    // false in second for a repeat.
    if (r.id.empty() || !ids.insert(r.id).second) return make_error("duplicateCustomRule", "Two rules share an id.");
  }
  // Starting from an explicit array stores an empty list as [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rules) list.push_back(to_json(r));
  KIT_TRY_VOID(write_json_file(root_, kFile, {{"version", 1}, {"rules", list}}));
  return rules;
}

Result<std::vector<CustomRule>> CustomRuleStore::add(CustomRule rule) {
  KIT_TRY(auto rules, load());
  for (const auto& r : rules) {
    if (same_match(r, rule)) {
      return make_error("duplicateCustomRule", "A rule for " + rule.value + " already exists.");
    }
  }
  // A new rule takes the top priority.
  rules.insert(rules.begin(), std::move(rule));
  return commit(std::move(rules));
}

Result<std::vector<CustomRule>> CustomRuleStore::importBatch(std::vector<CustomRule> batch) {
  KIT_TRY(auto rules, load());
  // The limit covers stored and new rules together: 500 stored and 12 new make 512 and pass, while
  // 13 new are refused.
  const auto total = rules.size() + batch.size();
  if (total > kMaximumImportTotal) {
    return make_error("customRuleLimitExceeded",
                      "These rules would bring the total to " + std::to_string(total) + ", above the limit of " +
                          std::to_string(kMaximumImportTotal) +
                          ". Nothing was imported; remove some rules or paste fewer.");
  }
  // All comparisons come before the insert, so one clash refuses the whole batch. The batch is
  // compared with the stored rules, not with itself.
  for (const auto& incoming : batch)
    for (const auto& r : rules)
      if (same_match(r, incoming))
        return make_error("duplicateCustomRule", "A rule for " + incoming.value + " already exists.");
  rules.insert(rules.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  return commit(std::move(rules));
}

Result<std::vector<CustomRule>> CustomRuleStore::update(CustomRule rule) {
  KIT_TRY(auto rules, load());
  auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == rule.id; });
  if (it == rules.end()) return not_found(rule.id);
  // The rule's own entry is skipped; otherwise changing just its target would be refused as a
  // duplicate of itself.
  for (const auto& r : rules)
    if (r.id != rule.id && same_match(r, rule))
      return make_error("duplicateCustomRule", "A rule for " + rule.value + " already exists.");
  *it = std::move(rule);
  return commit(std::move(rules));
}

Result<std::vector<CustomRule>> CustomRuleStore::setEnabled(std::string_view id, bool enabled) {
  KIT_TRY(auto rules, load());
  auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
  if (it == rules.end()) return not_found(id);
  it->isEnabled = enabled;
  return commit(std::move(rules));
}

Result<std::vector<CustomRule>> CustomRuleStore::remove(std::string_view id) {
  KIT_TRY(auto rules, load());
  auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
  if (it == rules.end()) return not_found(id);
  rules.erase(it);
  return commit(std::move(rules));
}

Result<std::vector<CustomRule>> CustomRuleStore::move(std::string_view id, CustomRuleMoveDirection direction) {
  KIT_TRY(auto rules, load());
  auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
  if (it == rules.end()) return not_found(id);
  // Application rules are matched first whatever their place, so they
  // neither move nor count as neighbours.
  const auto movable = [](const CustomRule& r) { return r.kind != CustomRuleKind::application; };
  // Moving an application rule is not an error; the list comes back in the same order.
  if (!movable(*it)) return commit(std::move(rules));
  if (direction == CustomRuleMoveDirection::up) {
    // A reverse iterator made from it refers to the element before it, so the search starts one
    // place up. With A, an application rule and B, moving B up swaps it with A and leaves the
    // application rule in the middle.
    auto before = std::find_if(std::make_reverse_iterator(it), rules.rend(), movable);
    // Without a movable neighbour the rule is already at the end it is moving towards, and the
    // order stays.
    if (before != rules.rend()) std::iter_swap(it, before);
  } else {
    auto after = std::find_if(std::next(it), rules.end(), movable);
    if (after != rules.end()) std::iter_swap(it, after);
  }
  return commit(std::move(rules));
}

// The old list is not loaded, so a damaged file does not block a replacement. Rules with the same
// match are not looked for here; only the checks in commit apply.
Result<std::vector<CustomRule>> CustomRuleStore::replaceAll(std::vector<CustomRule> rules) {
  return commit(std::move(rules));
}

}  // namespace kit

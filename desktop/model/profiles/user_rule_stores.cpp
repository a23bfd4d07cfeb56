/*
 * Bundles two closures over an application group, one reading its custom rules and bypass policy
 * into a dated snapshot, the other writing a snapshot back. Each call constructs its stores
 * afresh, so no rule data is held in between.
 */
#include "desktop/model/profiles/user_rule_stores.h"

#include <algorithm>
#include <system_error>

#include "kit/stores/custom_rule_store.h"
#include "kit/stores/runtime_policy_stores.h"

namespace app {
namespace {

// A file whose time cannot be read gets the default date, so in the max() below the other file's
// date wins.
kit::Date last_change(const std::filesystem::path& file) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(file, ec);
  if (ec) return kit::Date{};
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(written));
}

}  // namespace

ProfileFolderSync::UserRuleStores user_rule_stores(kit::AppGroupRoot group) {
  ProfileFolderSync::UserRuleStores stores;
  // The group is captured by value, so the closures outlive this call.
  stores.load = [group]() -> kit::Result<kit::CloudSyncUserRulesSnapshot> {
    kit::CloudSyncUserRulesSnapshot snapshot;
    KIT_TRY(snapshot.customRules, kit::CustomRuleStore(group).load());
    KIT_TRY(snapshot.bypassPolicy, kit::BypassPolicyStore::applicationGroup(group).load());
    snapshot.changedAt = std::max(last_change(group.path() / std::string(kit::CustomRuleStore::kFile)),
                                  last_change(group.path() / std::string(kit::BypassPolicyStore::kFile)));
    return snapshot;
  };
  stores.replace = [group](const kit::CloudSyncUserRulesSnapshot& snapshot) -> kit::Result<void> {
    // The custom rules go first; the bypass policy is saved after them.
    KIT_TRY(auto rules, kit::CustomRuleStore(group).replaceAll(snapshot.customRules));
    (void)rules;
    return kit::BypassPolicyStore::applicationGroup(group).save(snapshot.bypassPolicy);
  };
  return stores;
}

}  // namespace app

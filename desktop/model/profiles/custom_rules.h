#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/profiles/profile_library.h"
#include "kit/stores/custom_rule_store.h"
#include "kit/values/cloud_sync_user_rules.h"

namespace app {

// The user's custom rules and application rules on the model: one ordered
// list (first rule first) published as the model's `customRules`, every
// change stored first, then the active profile's summary recomputed and,
// while connected, the running engine reloaded. The status line reports the
// last operation.
class CustomRules {
 public:
  using StoreFactory = std::function<kit::Result<kit::CustomRuleStore>()>;

  CustomRules(TunnelManager& model, ProfileLibrary& library, StoreFactory openStore);

  const std::vector<kit::CustomRule>& rules() const { return model_.customRules; }
  const std::optional<std::string>& message() const { return message_; }
  bool messageIsError() const { return messageIsError_; }
  bool isUpdating() const { return isUpdating_; }
  Signal<>& changed() { return changed_; }

  kit::Result<void> load();
  // The first application rule for this app: by path when both sides have
  // one, else by bundle identifier.
  std::optional<kit::CustomRule> applicationRule(const std::optional<std::string>& bundleIdentifier,
                                                 const std::optional<std::string>& bundlePath) const;
  std::optional<kit::CustomRule> existingCustomRule(kit::CustomRuleKind kind, const std::string& value) const;

  Task<bool> setApplicationRule(std::optional<std::string> bundleIdentifier, std::optional<std::string> bundlePath,
                                std::string displayName, kit::CustomRuleTarget target);
  // A rule from a connection: replaces the rule of the same kind and value.
  Task<bool> addCustomRule(kit::CustomRuleKind kind, std::string value, bool noResolve, kit::CustomRuleTarget target);
  Task<bool> addCustomRule(kit::CustomRule rule);
  Task<bool> updateCustomRule(kit::CustomRule rule);
  Task<bool> toggleCustomRule(std::string id);
  Task<bool> deleteCustomRule(std::string id);
  Task<bool> moveCustomRule(std::string id, kit::CustomRuleMoveDirection direction);
  Task<bool> importCustomRules(std::vector<kit::CustomRule> rules);
  // After a cloud sync stored the user's rules: publishes the snapshot's
  // (or, without one, the stored) custom rules and bypass policy, the
  // policy cleaned of the tunnel's own ranges; when the custom rules
  // changed, the summary follows and a connected engine reloads them. A
  // store that cannot be read leaves its value as it was.
  Task<void> reloadUserRulesAfterCloudSync(std::optional<kit::CloudSyncUserRulesSnapshot> snapshot);

 private:
  Task<bool> change(std::function<kit::Result<std::vector<kit::CustomRule>>(kit::CustomRuleStore&)> call,
                    std::optional<std::string> success);

  TunnelManager& model_;
  ProfileLibrary& library_;
  StoreFactory openStore_;
  std::optional<std::string> message_;
  bool messageIsError_ = false;
  bool isUpdating_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Signal<> changed_;
};

}  // namespace app

#pragma once

#include <chrono>
#include <cstdint>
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
// last operation: an error until the next one, a success only for a few
// seconds (it confirms an action the user just took, nothing later).
class CustomRules {
 public:
  using StoreFactory = std::function<kit::Result<kit::CustomRuleStore>()>;
  // How long a success stays on the status line (the owner's clock ends
  // it through expireSuccessMessage).
  static constexpr std::chrono::seconds kSuccessMessageLifetime{8};

  CustomRules(TunnelManager& model, ProfileLibrary& library, StoreFactory openStore);

  const std::vector<kit::CustomRule>& rules() const { return model_.customRules; }
  const std::optional<std::string>& message() const { return message_; }
  bool messageIsError() const { return messageIsError_; }
  // Whether the status line is about an application rule: the surfaces
  // of application rules show it, those of the other custom rules do not.
  bool messageConcernsApplication() const { return messageConcernsApplication_; }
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
  // Deletes at once; the rule can be put back in its place while the
  // status line reports the deletion.
  Task<bool> deleteCustomRule(std::string id);
  bool canUndoDelete() const { return deleted_.has_value(); }
  // Counts the status lines set; a success's expiry names the one it
  // ends, so that a later line stays.
  std::uint64_t messageGeneration() const { return messageGeneration_; }
  // Ends a success's status line (and its undo) once its time is up; an
  // error, or a line set since, stays.
  void expireSuccessMessage(std::uint64_t generation);
  Task<bool> undoDelete();
  Task<bool> moveCustomRule(std::string id, kit::CustomRuleMoveDirection direction);
  Task<bool> importCustomRules(std::vector<kit::CustomRule> rules);
  // After a cloud sync stored the user's rules: publishes the snapshot's
  // (or, without one, the stored) custom rules and bypass policy, the
  // policy cleaned of the tunnel's own ranges; when the custom rules
  // changed, the summary follows and a connected engine reloads them. A
  // store that cannot be read leaves its value as it was.
  Task<void> reloadUserRulesAfterCloudSync(std::optional<kit::CloudSyncUserRulesSnapshot> snapshot);

 private:
  // The last deleted rule and its place, while its deletion is reported.
  struct DeletedRule {
    kit::CustomRule rule;
    std::size_t index;
  };
  Task<bool> change(std::function<kit::Result<std::vector<kit::CustomRule>>(kit::CustomRuleStore&)> call,
                    std::optional<std::string> success, bool concernsApplication,
                    std::optional<DeletedRule> undoable = std::nullopt);
  bool isApplicationRule(const std::string& id) const;
  void setMessage(std::optional<std::string> message, bool isError, bool concernsApplication);

  TunnelManager& model_;
  ProfileLibrary& library_;
  StoreFactory openStore_;
  std::optional<std::string> message_;
  bool messageIsError_ = false;
  bool messageConcernsApplication_ = false;
  std::uint64_t messageGeneration_ = 0;
  std::optional<DeletedRule> deleted_;
  bool isUpdating_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Signal<> changed_;
};

}  // namespace app

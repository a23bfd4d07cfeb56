// The active profile's overrides (custom groups, hidden nodes): read, and
// saved with the library, the summary and a connected engine kept in step.
#include <algorithm>
#include <set>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/profiles/profile_messages.h"
#include "kit/profiles/profile_override_compiler.h"

namespace app {

kit::ProfileOverride ProfileLibrary::activeProfileOverrides() const {
  const auto& active = model_.activeProfile();
  return active && active->overrides ? *active->overrides : kit::ProfileOverride{};
}

std::optional<kit::CustomProxyGroup> ProfileLibrary::customProxyGroup(const std::string& name) const {
  return model_.customProxyGroup(name);
}

Task<bool> ProfileLibrary::setCustomGroupMode(kit::ProxySelectionMode mode, std::string group) {
  auto overrides = activeProfileOverrides();
  auto found = std::find_if(overrides.customGroups.begin(), overrides.customGroups.end(),
                            [&](const auto& g) { return g.name == group; });
  if (found == overrides.customGroups.end()) co_return false;
  found->mode = mode;
  auto saving = saveProfileOverrides(std::move(overrides), std::nullopt, false);
  co_return co_await std::move(saving);
}

Task<bool> ProfileLibrary::saveProfileOverrides(std::optional<kit::ProfileOverride> overrides,
                                                std::optional<std::string> id, bool reload) {
  auto alive = alive_;
  if (!model_.refreshPrivacyConsent()) co_return false;
  const auto target = id ? id : activeProfileID_;
  if (!target) co_return false;
  if (std::none_of(profiles_.begin(), profiles_.end(), [&](const auto& p) { return p.id == *target; }))
    co_return false;
  if (overrides) {
    auto validated = kit::validated_profile_override(*overrides);
    if (!validated.ok()) {
      // The override error's own sentence.
      setMessage(validated.error().description, true);
      co_return false;
    }
    overrides = std::move(*validated);
  }
  const std::string targetID = *target;
  auto storing = offMain([this, targetID, overrides]() -> kit::Result<kit::ProfileCatalog> {
    KIT_TRY(auto store, openStore_());
    return store.setOverrides(targetID, overrides);
  });
  auto stored = co_await storing;
  if (!*alive) co_return false;
  if (!stored.ok()) {
    setMessage(profile_operation_message(stored.error()), true);
    co_return false;
  }
  profiles_ = stored->profiles;
  publish();
  if (activeProfileID_ != targetID) co_return true;
  // The custom groups before the save lose their modes unless they are
  // still custom groups after it.
  std::set<std::string> formerCustomGroups;
  for (const auto& group : activeProfileOverrides().customGroups) formerCustomGroups.insert(group.name);
  const auto* entry = stored->find(targetID);
  model_.setActiveProfile(entry ? std::optional<kit::ActiveProfile>(entry->profile) : std::nullopt);
  refreshActiveProfileSummary();
  model_.removeSelectionState(formerCustomGroups);
  log().info("stage=profileOverrides saved groups=" + std::to_string(overrides ? overrides->customGroups.size() : 0) +
             " hidden=" + std::to_string(overrides ? overrides->hiddenKeywords.size() : 0));
  if (reload) {
    auto reloading = liveReloadActiveProfile("profileOverrides");
    co_await reloading;
  }
  co_return true;
}

}  // namespace app

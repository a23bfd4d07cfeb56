// The active profile's overrides (custom groups, hidden nodes): read, and
// saved with the library, the summary and a connected engine kept in step.
#include <algorithm>
#include <set>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/profiles/profile_override_compiler.h"

namespace app {

// Returns a copy that callers may edit freely. Without an active profile, or without overrides on
// it, the result is an empty override rather than an error.
kit::ProfileOverride ProfileLibrary::activeProfileOverrides() const {
  const auto& active = model_.activeProfile();
  return active && active->overrides ? *active->overrides : kit::ProfileOverride{};
}

std::optional<kit::CustomProxyGroup> ProfileLibrary::customProxyGroup(const std::string& name) const {
  return model_.customProxyGroup(name);
}

Task<bool> ProfileLibrary::setCustomGroupMode(kit::ProxySelectionMode mode, std::string group) {
  // The edit is made on a copy, so the active profile keeps its old mode if the save fails. An
  // unknown group returns false without a message.
  auto overrides = activeProfileOverrides();
  auto found = std::find_if(overrides.customGroups.begin(), overrides.customGroups.end(),
                            [&](const auto& g) { return g.name == group; });
  if (found == overrides.customGroups.end()) co_return false;
  found->mode = mode;
  // A null id selects the active profile, and false leaves out the engine reload and the
  // reselection after it.
  auto saving = saveProfileOverrides(std::move(overrides), std::nullopt, false);
  co_return co_await std::move(saving);
}

Task<bool> ProfileLibrary::saveProfileOverrides(std::optional<kit::ProfileOverride> overrides,
                                                std::optional<std::string> id, bool reload) {
  // This copy of the flag outlives the object. After a suspension it must be checked before
  // members are used again, because the library may be gone by then.
  auto alive = alive_;
  if (!model_.refreshPrivacyConsent()) co_return false;
  const auto target = id ? id : activeProfileID_;
  if (!target) co_return false;
  // Checked before any store work, so an id that is no longer in the list is refused early.
  if (std::none_of(profiles_.begin(), profiles_.end(), [&](const auto& p) { return p.id == *target; }))
    co_return false;
  if (overrides) {
    auto validated = kit::validated_profile_override(*overrides);
    if (!validated.ok()) {
      // The override error's own sentence.
      setMessage(validated.error().description, true);
      co_return false;
    }
    // What gets stored and counted in the log is the validated form, not the caller's input. A
    // null override skips validation and goes to the store as null.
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
    setMessage(profile_operation_text(stored.error()), true);
    co_return false;
  }
  // The list is refreshed for any saved profile. The active id is then read again, since it may
  // have changed during the save; for an inactive profile the work ends there.
  profiles_ = stored->profiles;
  publish();
  if (activeProfileID_ != targetID) co_return true;
  // The custom groups before the save lose their modes unless they are
  // still custom groups after it.
  std::set<std::string> formerCustomGroups;
  // Must run before setActiveProfile, because activeProfileOverrides reads the active profile. If
  // the groups go from A and B to B alone, the set still holds A and B, and removeSelectionState
  // receives both once the new profile is in place.
  for (const auto& group : activeProfileOverrides().customGroups) formerCustomGroups.insert(group.name);
  const auto* entry = stored->find(targetID);
  model_.setActiveProfile(entry ? std::optional<kit::ActiveProfile>(entry->profile) : std::nullopt);
  refreshActiveProfileSummary();
  model_.removeSelectionState(formerCustomGroups);
  log().info("stage=profileOverrides saved groups=" + std::to_string(overrides ? overrides->customGroups.size() : 0) +
             " hidden=" + std::to_string(overrides ? overrides->hiddenKeywords.size() : 0));
  if (reload) {
    // The reload has to finish first, since the reselection works on the groups of the reloaded
    // engine.
    auto reloading = liveReloadActiveProfile("profileOverrides");
    co_await reloading;
    // Still true, because the overrides were stored before the reload began.
    if (!*alive) co_return true;
    auto reselecting = reapplyCustomGroupSelections();
    co_await reselecting;
  }
  co_return true;
}

Task<void> ProfileLibrary::reapplyCustomGroupSelections() {
  auto alive = alive_;
  // Without a connected engine or a summary there is nothing to select on, so the pass ends
  // quietly.
  if (!model_.state().is(TunnelState::Kind::connected) || !model_.activeProfileSummary()) co_return;
  const auto customGroups = activeProfileOverrides().customGroups;
  for (const auto& custom : customGroups) {
    // Each step reads the model afresh: other work runs between the awaits.
    const auto& summary = model_.activeProfileSummary();
    if (!summary) co_return;
    auto found = std::find_if(summary->proxyGroups.begin(), summary->proxyGroups.end(),
                              [&](const auto& g) { return g.name == custom.name; });
    if (found == summary->proxyGroups.end()) continue;
    // A copy, because the summary that found points into may be replaced during the awaits below.
    const auto group = *found;
    // A manual group, or one with at most one member, leaves nothing to choose automatically, so
    // its current choice is only read.
    if (custom.mode == kit::ProxySelectionMode::manual || group.memberCount <= 1) {
      // Read the reloaded engine's choice again, however recent the last read.
      auto reading = model_.selection().requestProxySelection(group.name, std::nullopt);
      co_await reading;
      if (!*alive) co_return;
      continue;
    }
    // Stays empty for modes other than failover, so the automatic selection then runs without a
    // preference.
    std::optional<std::string> preferred;
    if (custom.mode == kit::ProxySelectionMode::failover) {
      auto resolving = model_.preferredProxyMember(group);
      preferred = co_await resolving;
      if (!*alive) co_return;
    }
    auto client = ProviderMessageClient::withLimit(model_, ProviderMessageClient::kRecoveryLimit);
    auto selecting = model_.selection().runAutomaticRouteSelection(group, client, preferred);
    auto selected = co_await selecting;
    if (!*alive) co_return;
    if (!selected.ok()) continue;  // the pass goes on with the next group
    // Taken after the last await of this round, so nothing else runs while the reference is held.
    auto& routes = model_.routeState();
    // The selected member becomes the preferred one only if the group has none yet, so an existing
    // preference is not overwritten by a fallback choice.
    if (custom.mode == kit::ProxySelectionMode::failover && !routes.preferredMembers.count(group.name) &&
        selected->selected) {
      routes.preferredMembers[group.name] = *selected->selected;
    }
    // Route health watches at most five groups this way.
    if (routes.automaticReadinessGroupNames.size() <= 4) routes.automaticReadinessGroupNames.insert(group.name);
    // Emitted once for each group that was selected successfully, even when the readiness set
    // already held five names and did not take this one.
    emit model_.proxyRoutesChanged();
  }
}

}  // namespace app

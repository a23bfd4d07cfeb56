// Selection modes and failover: each "select" group of the active profile
// runs manual, fastest or failover; a failover group keeps a preferred
// member, and the recovery scan returns the group to it once it answered
// in two probes in a row, at most one probe per minute per group.
#include "kit/policies/initial_proxy_selection_policy.h"
#include "kit/policies/proxy_connection_readiness_policy.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace app {
namespace {

using Mode = kit::ProxySelectionMode;

// Smallest distance between two probes of one group, measured on the date handed to
// runFailoverRecoveryScan. A first good probe at 0 s and a second at 60 s is therefore the
// quickest way back to the preferred member.
constexpr auto kFailoverScanInterval = std::chrono::seconds(60);
// In milliseconds: one probe may take 10 s, well inside the 60 s between two probes of a group.
constexpr std::uint32_t kFailoverProbeTimeoutMs = 10000;

// These words are written to the user defaults and compared literally in
// restoreProxySelectionModes, so a changed spelling would make stored choices unreadable. The
// return after the switch covers a value outside the three modes.
std::string_view mode_text(Mode mode) {
  switch (mode) {
    case Mode::manual: return "manual";
    case Mode::fastest: return "fastest";
    case Mode::failover: return "failover";
  }
  return "manual";
}

// The comparison ignores case, so "Select" and "SELECT" count as well. Taking unsigned char in the
// lambda matters: std::tolower is undefined for negative values, which a plain char can hold.
bool is_select_group(const kit::ProxyGroupConfigurationSummary& group) {
  std::string type = group.type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "select";
}

// A stable text for equal input: 64-bit FNV-1a in hexadecimal.
std::string selection_key_digest(std::string_view text) {
  // The digest becomes part of keys that outlive the process, so its constants and byte order must
  // not change. std::hash would not do here, since it promises no equal result between runs.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // 64 bits make 16 hexadecimal digits, plus one byte for the terminator; the zero padding keeps
  // each digest at the same length.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

// The whole profile text goes into the key, so a profile whose YAML changes by one character gets
// new keys and starts without its stored modes.
std::string selection_key(std::string_view prefix, const std::string& yaml, std::string_view purpose,
                          const std::string& group) {
  std::string input = yaml;
  // The zero bytes keep the three parts apart. Without them purpose "a" with group "bc" and
  // purpose "ab" with group "c" would hash the same input.
  input.push_back('\0');
  input.append(purpose);
  input.push_back('\0');
  input.append(group);
  return std::string(prefix) + selection_key_digest(input);
}

// The pointer reaches into the given summary and is valid only while that summary stays unchanged,
// so a caller must copy the group before it suspends. The first group of that name wins; null
// means no summary or no match.
const kit::ProxyGroupConfigurationSummary* find_group(const std::optional<kit::ProfileConfigurationSummary>& summary,
                                                      const std::string& name) {
  if (!summary) return nullptr;
  for (const auto& group : summary->proxyGroups) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

}  // namespace

kit::ProxySelectionMode TunnelManager::proxySelectionMode(const std::string& group) const {
  return routeState_.mode(group);
}

// Two entries describe one choice: the mode as text and a flag that is true for both automatic
// modes. restoreProxySelectionModes reads the text first and needs the flag only where the text
// gives no known mode.
void TunnelManager::persistProxySelectionMode(kit::ProxySelectionMode mode, const std::string& group,
                                              const std::optional<std::string>& profileYAML) {
  if (!profileYAML) return;
  (void)userDefaults_.set(selection_key(kProxySelectionModeKeyPrefix, *profileYAML, "selection-mode", group),
                          std::string(mode_text(mode)));
  (void)userDefaults_.set(selection_key(kProxySelectionAutomaticKeyPrefix, *profileYAML, "automatic-selection", group),
                          mode != Mode::manual);
}

// Manual is stored as the absence of an entry in routeState_.modes, so this starts from an empty
// map and adds the automatic groups. Without profile YAML no key can be built, and only the modes
// from the overrides are applied.
void TunnelManager::restoreProxySelectionModes(const std::vector<kit::ProxyGroupConfigurationSummary>& groups,
                                               const std::optional<std::string>& profileYAML) {
  routeState_.modes.clear();
  if (profileYAML) {
    for (const auto& group : groups) {
      if (!is_select_group(group)) continue;
      auto stored = userDefaults_.object(selection_key(kProxySelectionModeKeyPrefix, *profileYAML, "selection-mode", group.name));
      auto flag = userDefaults_.object(
          selection_key(kProxySelectionAutomaticKeyPrefix, *profileYAML, "automatic-selection", group.name));
      const auto* text = stored ? std::get_if<std::string>(&*stored) : nullptr;
      const auto* automatic = flag ? std::get_if<bool>(&*flag) : nullptr;
      // An explicit "manual" has to be tested before the flag. Text "manual" with a true flag
      // stays manual, while a missing text with a true flag becomes fastest.
      if (text && *text == "manual") continue;
      if (text && *text == "failover") {
        routeState_.modes[group.name] = Mode::failover;
      } else if ((text && *text == "fastest") || (automatic && *automatic)) {
        routeState_.modes[group.name] = Mode::fastest;
      }
    }
  }
  routeState_.preferredMembers.clear();
  // The empty set drops no group by name. The call is made for its second half, which lays the
  // modes of the custom groups over those just loaded, so it has to come after the loop.
  removeSelectionState({});
  routeState_.failoverRecoveryTracker.resetAll();
  routeState_.failoverRecoveryScannedAt.clear();
  emit proxyRoutesChanged();
}

// Returns a copy, so the result does not depend on the active profile staying in place.
std::optional<kit::CustomProxyGroup> TunnelManager::customProxyGroup(const std::string& name) const {
  if (!activeProfile_ || !activeProfile_->overrides) return std::nullopt;
  for (const auto& group : activeProfile_->overrides->customGroups)
    if (group.name == name) return group;
  return std::nullopt;
}

// Erases the modes of the named groups, then applies the overrides, which have the last word: a
// named custom group in fastest mode gets its entry back. The work is done on copies that are
// moved in together before the signal.
void TunnelManager::removeSelectionState(const std::set<std::string>& groups) {
  auto modes = routeState_.modes;
  for (const auto& name : groups) modes.erase(name);
  auto preferred = routeState_.preferredMembers;
  if (activeProfile_ && activeProfile_->overrides) {
    for (const auto& group : activeProfile_->overrides->customGroups) {
      if (group.mode == Mode::manual) {
        modes.erase(group.name);
      } else {
        modes[group.name] = group.mode;
      }
      // Only a failover group has a member to return to.
      if (group.mode != Mode::failover) preferred.erase(group.name);
    }
  }
  routeState_.modes = std::move(modes);
  routeState_.preferredMembers = std::move(preferred);
  emit proxyRoutesChanged();
}

// The work runs away from this object, so it takes copies of the names, the allowed members and
// the YAML; the summary and the profile may be replaced before it runs. Without a profile or a
// known group nothing is recorded.
void TunnelManager::recordUserSelectionInBackground(const std::string& group, const std::string& member) {
  const auto* summary = find_group(activeProfileSummary_, group);
  if (!activeProfile_ || !summary) return;
  auto* services = &proxySelection();
  auto record = [services, group, member, allowed = summary->members, yaml = activeProfile_->yaml] {
    return services->recordUserSelection(group, member, allowed, yaml);
  };
  // Nobody waits for the record or looks at its result.
  auto forget = [](Scheduler& scheduler, decltype(record) work) -> Task<void> {
    (void)co_await runDetached(scheduler, std::move(work));
  };
  // The work is passed as an argument because coroutine parameters are moved into the coroutine
  // frame. A capture would live in the lambda object, which is gone when this function returns
  // while the detached task still runs.
  forget(scheduler_, std::move(record)).detach();
}

// Stores the new mode, publishes it, clears what was counted under the old one, and only then, if
// connected, asks for a member. When no member passes, storage and published mode are both put
// back to the previous value.
Task<void> TunnelManager::setProxySelectionMode(kit::ProxySelectionMode mode, std::string groupName) {
  auto alive = alive_;
  const auto* found = find_group(activeProfileSummary_, groupName);
  // Automatic choice needs at least two members. The group is copied right after this test because
  // the pointer may not survive the waits below.
  if (!found || !is_select_group(*found) || found->memberCount < 2 || !activeProfile_) co_return;
  const auto group = *found;
  const auto yaml = activeProfile_->yaml;
  const auto previous = proxySelectionMode(groupName);
  if (mode == previous) co_return;

  // Capturing groupName by reference is valid here: it is a parameter of this coroutine, so it
  // lives in the frame across each suspension.
  auto publishMode = [this, &groupName](Mode value) {
    if (value == Mode::manual) {
      routeState_.modes.erase(groupName);
    } else {
      routeState_.modes[groupName] = value;
    }
    emit proxyRoutesChanged();
  };
  // A custom group keeps its mode in the overrides, every other group in
  // the user defaults under the profile's digest.
  const bool inCustomGroup = customProxyGroup(groupName).has_value();
  if (inCustomGroup) {
    // The callback may be unset. The mode then has nowhere to be kept, so nothing is published
    // either.
    if (!setCustomGroupMode) co_return;
    auto storing = setCustomGroupMode(mode, groupName);
    const bool stored = co_await std::move(storing);
    // The local copy of the alive flag outlives the manager. After a wait it has to be checked
    // before a member is touched, since the manager may be gone by then.
    if (!stored || !*alive) co_return;
  } else {
    persistProxySelectionMode(mode, groupName, yaml);
  }
  publishMode(mode);
  // Probes answered under the old mode must not count for the new one, and dropping the scan time
  // lets the next recovery scan probe at once.
  routeState_.failoverRecoveryTracker.reset(groupName);
  routeState_.failoverRecoveryScannedAt.erase(groupName);
  routeState_.messages.erase(groupName);

  if (mode == Mode::failover) {
    auto stored = routeState_.preferredMembers.count(groupName) ? std::optional(routeState_.preferredMembers[groupName])
                                                                : std::nullopt;
    // The policy chooses from the remembered member, the current selection and the group's
    // members. An empty answer removes the entry, and runFailoverRecoveryScan then leaves the
    // group alone.
    auto preferred = ProxyFailoverPolicy::preferredMember(stored, routeState_.selectedMember(groupName), group.members);
    if (preferred) {
      routeState_.preferredMembers[groupName] = *preferred;
      recordUserSelectionInBackground(groupName, *preferred);
    } else {
      routeState_.preferredMembers.erase(groupName);
    }
    emit proxyRoutesChanged();
  } else if (mode == Mode::manual) {
    routeState_.automaticReadinessGroupNames.erase(groupName);
    routeState_.automaticReadinessChildGroups.erase(groupName);
    routeState_.automaticRouteFailureCounts.erase(groupName);
    // The flag covers all groups, so it is rebuilt from the counters that remain. If this group
    // had 2 failures and another has 1, it stays true; if no other group has a count of at least
    // 1, it turns false.
    isAutomaticRouteRecovering = false;
    for (const auto& [name, count] : routeState_.automaticRouteFailureCounts) isAutomaticRouteRecovering |= count >= 1;
    co_return;
  }
  // Without a connection there is no provider to ask; the stored and published mode is the whole
  // result.
  if (!state_.is(TunnelState::Kind::connected)) co_return;

  std::optional<std::string> preferred;
  if (mode == Mode::failover) {
    if (auto it = routeState_.preferredMembers.find(groupName); it != routeState_.preferredMembers.end()) preferred = it->second;
    // A group already on its preferred member needs no selection run. Two empty optionals also
    // compare equal, so a group with neither a selection nor a preferred member ends here too.
    if (routeState_.selectedMember(groupName) == preferred) {
      routeState_.automaticReadinessGroupNames.insert(groupName);
      co_return;
    }
  }
  auto client = ProviderMessageClient::withLimit(*this, ProviderMessageClient::kRecoveryLimit);
  auto selected = co_await proxySelection().runAutomaticRouteSelection(group, client, preferred);
  if (!*alive) co_return;
  if (selected.ok()) {
    // The selection is taken from the provider's answer, and the group joins automatic readiness
    // only after a member passed.
    routeState_.selections[groupName] = *selected;
    routeState_.automaticReadinessGroupNames.insert(groupName);
    emit proxyRoutesChanged();
    co_return;
  }
  // No member passed: the previous mode comes back.
  if (inCustomGroup) {
    auto restoring = setCustomGroupMode(previous, groupName);
    (void)co_await std::move(restoring);
    if (!*alive) co_return;
  } else {
    persistProxySelectionMode(previous, groupName, yaml);
  }
  publishMode(previous);
  // Written after the rollback, because the messages of the group were cleared when the new mode
  // was published.
  routeState_.messages[groupName] = "No proxy node in this group passed the automatic connection check.";
  emit proxyRoutesChanged();
}

// False covers three cases: not connected, the manager gone during the wait, or a provider error.
// Only the last is logged as an error.
Task<bool> TunnelManager::closeConnections(kit::ConnectionCloseRequest request) {
  auto alive = alive_;
  if (!state_.is(TunnelState::Kind::connected)) co_return false;
  auto client = ProviderMessageClient::guarded(*this);
  auto closed = co_await client.closeConnections(std::move(request));
  if (!*alive) co_return false;
  if (!closed.ok()) {
    log().error("stage=closeConnections failed error=" + closed.error().code + ": " + closed.error().description);
    co_return false;
  }
  log().info("stage=closeConnections closed=" + std::to_string(*closed));
  // The telemetry is fetched again before the caller gets its answer, so it can reflect the closed
  // connections.
  co_await telemetry_->refreshTelemetry();
  co_return true;
}

bool TunnelManager::readinessGroupsToVerify(const std::string& group) const {
  // Without a summary it is unknown which groups matter, so the answer is the strict one: verify.
  if (!activeProfileSummary_) return true;
  for (const auto& candidate : kit::ProxyConnectionReadinessPolicy::groupsToVerify(*activeProfileSummary_)) {
    if (candidate.name == group) return true;
  }
  return false;
}

// Performs at most one probe per call; progress between calls lives in the tracker and in
// failoverRecoveryScannedAt. The client is held by reference, so the caller must keep it alive
// until the task ends.
Task<void> TunnelManager::runFailoverRecoveryScan(kit::ProxyGroupConfigurationSummary group,
                                                  ProviderMessageClient& client, kit::Date now) {
  auto alive = alive_;
  const auto name = group.name;
  auto& tracker = routeState_.failoverRecoveryTracker;
  if (proxySelectionMode(name) != Mode::failover) {
    tracker.reset(name);
    co_return;
  }
  auto preferredIt = routeState_.preferredMembers.find(name);
  const auto current = routeState_.selectedMember(name);
  // No preferred member, no known selection, or already on the preferred member: there is nothing
  // to return to, and earlier good probes lose their meaning.
  if (preferredIt == routeState_.preferredMembers.end() || !current || *current == preferredIt->second) {
    tracker.reset(name);
    co_return;
  }
  const auto preferred = preferredIt->second;
  // Coming too early leaves the tracker untouched, so a good probe from the previous scan still
  // counts at the next one.
  if (auto scanned = routeState_.failoverRecoveryScannedAt.find(name);
      scanned != routeState_.failoverRecoveryScannedAt.end() && now - scanned->second < kFailoverScanInterval) {
    co_return;
  }
  // Set before the wait, so a second call during the probe stops at the interval test above. A
  // failed or cancelled probe uses up the minute as well.
  routeState_.failoverRecoveryScannedAt[name] = now;

  auto groupName = name;
  auto url = selection().checkURL(name);
  auto measured = co_await client.latency(std::move(groupName), std::move(url), kFailoverProbeTimeoutMs);
  if (!*alive) co_return;
  bool responded = false;
  if (measured.ok()) {
    proxySelection().recordLatencyMeasurements(*measured, name);
    // The answer holds results for the group, and only the preferred member's counts. A missing
    // result, or one without a delay, is a miss, as is a provider error other than cancellation.
    responded = std::any_of(measured->results.begin(), measured->results.end(), [&](const kit::ProxyLatencyResult& r) {
      return r.member == preferred && r.delayMilliseconds.has_value();
    });
  } else if (measured.error().code == tunnel_errors::cancelled().code) {
    // A cancelled probe says nothing about the member, so it is recorded neither as a hit nor as a
    // miss.
    co_return;
  }
  // Hit, miss, hit does not lead back; hit, hit does. The reset that follows makes a failed return
  // earn its hits anew.
  if (!tracker.record(name, responded)) co_return;
  tracker.reset(name);

  // Back to the preferred member, checked where readiness demands it.
  auto back = name;
  auto member = preferred;
  auto returned = co_await client.select(std::move(back), std::move(member));
  if (!*alive) co_return;
  std::optional<kit::Error> failure;
  if (!returned.ok()) {
    failure = returned.error();
  } else if (returned->selected != preferred) {
    // The provider accepted the request but reports another member, which counts as a failed
    // return.
    failure = tunnel_errors::providerSelectorUnavailable();
  } else if (readinessGroupsToVerify(name)) {
    auto traffic = co_await checkConnectionQuality();
    if (!*alive) co_return;
    if (!traffic.ok()) failure = traffic.error();
  }
  if (failure) {
    if (failure->code == tunnel_errors::cancelled().code) co_return;
    log().error("stage=failoverRecovery returnFailed");
    auto again = name;
    auto previous = *current;
    // Goes back to the member that was selected before the probe. The model's selection changes
    // only if the provider confirms this, so a failed rollback publishes nothing.
    auto rolledBack = co_await client.select(std::move(again), std::move(previous));
    if (!*alive) co_return;
    if (rolledBack.ok()) {
      routeState_.selections[name] = *rolledBack;
      emit proxyRoutesChanged();
    }
    co_return;
  }
  // Published only now, after the provider confirmed the member and any demanded traffic check
  // passed.
  routeState_.selections[name] = *returned;
  emit proxyRoutesChanged();
  co_await recordAutomaticSwitch(name, *current, preferred, kit::ProxySwitchEvent::Kind::returnedToPreferred, now);
  if (!*alive) co_return;
  // The profile is looked at again because it may have been removed during the waits.
  if (activeProfile_) {
    auto* services = &proxySelection();
    auto record = [services, state = *returned, name, yaml = activeProfile_->yaml] {
      return services->recordVerifiedSelection(state, name, yaml);
    };
    (void)co_await runDetached(scheduler_, std::move(record));
  }
}

// Logs and announces the switch before any connection is closed, so a failed close does not hide
// it. Equal names are no switch and leave no event.
Task<void> TunnelManager::recordAutomaticSwitch(std::string group, std::string from, std::string to,
                                                kit::ProxySwitchEvent::Kind reason, kit::Date now) {
  if (from == to) co_return;
  kit::ProxySwitchEvent event{reason, group, from, to, now};
  routeState_.switchLog.record(event);
  emit proxyRoutesChanged();
  emit proxySwitched(event.group, event.from, event.to);
  log().info(std::string("stage=automaticSwitch reason=") +
             (reason == kit::ProxySwitchEvent::Kind::returnedToPreferred ? "preferredRecovered" : "unresponsive"));
  // The setting governs only the closing of connections; the event and the signals above happen
  // either way.
  if (!closesConnectionsOnProxySwitch_) co_return;
  // Leaving a member that stopped answering closes what still runs through
  // it (a built-in policy carries everyone's connections, so nothing is
  // closed); a return to the preferred member closes the group's.
  if (reason == kit::ProxySwitchEvent::Kind::returnedToPreferred) {
    // The two reasons close by different names. When A stops answering and B takes over, the
    // request names A; on the later return to A it names the group.
    auto request = kit::ConnectionCloseRequest::proxy(group);
    (void)co_await closeConnections(std::move(request));
  } else if (kit::InitialProxySelectionPolicy::isRouteCandidate(from)) {
    auto request = kit::ConnectionCloseRequest::proxy(from);
    (void)co_await closeConnections(std::move(request));
  }
}

// The new preferred member is set before the selection is requested, so a recovery scan in between
// aims at it. Hits counted for the former member are dropped with the tracker. The names are moved
// only in the last statement, as the lines before still need them.
Task<void> TunnelManager::returnToPreferredMember(std::string group, std::string member) {
  if (proxySelectionMode(group) != Mode::failover) co_return;
  routeState_.preferredMembers[group] = member;
  emit proxyRoutesChanged();
  recordUserSelectionInBackground(group, member);
  routeState_.failoverRecoveryTracker.reset(group);
  routeState_.failoverRecoveryScannedAt.erase(group);
  co_await proxySelection().requestProxySelection(std::move(group), std::move(member));
}

}  // namespace app

/*
 * Switches and reads the member chosen in each proxy group, both through the running engine and,
 * while disconnected, through the stored selections. A request marks its group as pending, asks
 * the engine, checks the new member, then either publishes, applies and records the result or
 * rolls back to the previous member. Selections, messages, pending groups and automatic-route
 * bookkeeping live in the TunnelManager, so these methods share that state with it and signal
 * their changes. Because every co_await lets the tunnel change underneath, the engine paths
 * capture the connection ID first and compare it before they publish. The automatic route search
 * tries candidates in order with the same rollback helper.
 */
#include "desktop/model/selection/proxy_selection_model.h"

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/policies/initial_proxy_selection_policy.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/policies/proxy_connection_readiness_policy.h"

namespace app {
namespace {

using Readiness = kit::ProxyConnectionReadinessPolicy;

namespace policy = selection_policy;
using Kind = TunnelState::Kind;

// Logs say only whether a member is selected, which keeps member names out of them.
const char* presence_word(const std::optional<std::string>& member) { return member ? "present" : "none"; }

// The case name a failure line reports for the model's own errors.
std::string reflecting_description(const kit::Error& error) { return "TunnelManagerError." + error.code; }

}  // namespace

// Keeps a reference to the manager, which must therefore outlive this object.
ProxySelectionModel::ProxySelectionModel(TunnelManager& model, QObject* parent) : QObject(parent), model_(model) {}

const std::set<std::string>& ProxySelectionModel::proxySelectionRequests() const {
  return model_.proxySelectionRequests();
}

const std::map<std::string, kit::ProxySelectionState>& ProxySelectionModel::proxySelections() const {
  return model_.routeState().selections;
}

const std::map<std::string, std::string>& ProxySelectionModel::proxySelectionMessages() const {
  return model_.routeState().messages;
}

// Built anew on each call and returned by value, unlike the neighbouring accessors that hand out
// the manager's own containers.
std::set<std::string> ProxySelectionModel::automaticProxySelectionGroups() const {
  return model_.routeState().automaticGroups();
}

// This and the next two accessors give write access to the manager's state. Changes made through
// them emit no signal, and a change to the failure counts needs
// updateAutomaticRouteRecoveringState() afterwards to bring the recovering flag in line.
std::set<std::string>& ProxySelectionModel::automaticReadinessGroupNames() {
  return model_.routeState().automaticReadinessGroupNames;
}

std::map<std::string, std::string>& ProxySelectionModel::automaticReadinessChildGroups() {
  return model_.routeState().automaticReadinessChildGroups;
}

std::map<std::string, int>& ProxySelectionModel::automaticRouteFailureCounts() {
  return model_.routeState().automaticRouteFailureCounts;
}

// A null message clears the group's entry. Clearing a group that has none returns before the
// signals, while setting a text signals even when the same text is already there.
void ProxySelectionModel::setProxySelectionMessage(const std::string& group, std::optional<std::string> message) {
  if (message) {
    model_.routeState().messages[group] = std::move(*message);
  } else if (!model_.routeState().messages.erase(group)) {
    return;
  }
  emit proxySelectionMessagesChanged();
  emit model_.proxyRoutesChanged();
}

void ProxySelectionModel::setAutomaticGroupLeaves(std::map<std::string, std::string> leaves) {
  // Equal leaves stop here, so listeners are not woken for an unchanged map.
  if (leaves == automaticGroupLeaves_) return;
  automaticGroupLeaves_ = std::move(leaves);
  emit automaticGroupLeavesChanged();
}

// Stores and signals without comparing. Callers that may repeat a known state, such as
// applySelection and publishEngineChoice, compare first. The map is written before the signals, so
// a listener that reads back sees the new state.
void ProxySelectionModel::setSelection(const std::string& group, kit::ProxySelectionState state) {
  model_.routeState().selections[group] = std::move(state);
  emit proxySelectionsChanged();
  emit model_.proxyRoutesChanged();
}

// Guards results that arrive after a co_await: the tunnel must still be connected, and on the same
// connection the request began with. A reconnect during the wait changes nothing about the state
// kind but shows in the ID.
bool ProxySelectionModel::stillCurrent(const std::optional<std::string>& connectionID) const {
  return model_.state().is(Kind::connected) && model_.providerConnectionID() == connectionID;
}

// Returns a copy, so a caller can hold it across a co_await even if the active profile is replaced
// meanwhile. A group of the right name but another type gives nullopt, which is how requests for
// such groups are turned away.
std::optional<kit::ProxyGroupConfigurationSummary> ProxySelectionModel::selectableGroupSummary(
    const std::string& name) const {
  const auto& summary = model_.activeProfileSummary();
  if (!summary) return std::nullopt;
  for (const auto& group : summary->proxyGroups) {
    if (group.name == name && policy::is_group_type(group, "select")) return group;
  }
  return std::nullopt;
}

std::optional<kit::ProxyGroupConfigurationSummary> ProxySelectionModel::primaryProxyGroup() const {
  const auto& summary = model_.activeProfileSummary();
  if (!summary) return std::nullopt;
  for (const auto& group : summary->proxyGroups) {
    // The first match in profile order wins. A select group with one member offers no choice, and
    // an automatic group is not the user's to step through, so both are passed over.
    if (policy::is_group_type(group, "select") && group.memberCount > 1 &&
        !automaticProxySelectionGroups().count(group.name)) {
      return group;
    }
  }
  return std::nullopt;
}

bool ProxySelectionModel::isPrimaryReadinessGroup(const std::string& group) const {
  const auto& summary = model_.activeProfileSummary();
  // With no summary to rank the groups, any group counts as primary, so the stricter traffic check
  // applies.
  if (!summary) return true;
  auto groups = Readiness::groupsToVerify(*summary);
  return !groups.empty() && groups.front().name == group;
}

// Store errors are replaced by one fixed text for the user; other errors show their own
// description.
std::string ProxySelectionModel::proxySelectionErrorMessage(const kit::Error& error, bool fromSelectionStore) {
  if (fromSelectionStore) return std::string(kStoreFailureMessage);
  return error.description;
}

bool ProxySelectionModel::canChangeConfiguration() const {
  const auto& s = model_.state();
  // Configuration may change only while no tunnel is up or being started or stopped, and then only
  // if none of the operations below is running.
  if (!(s.is(Kind::privacyConsentRequired) || s.is(Kind::disconnected) || s.is(Kind::failed))) return false;
  const auto& op = model_.operations();
  if (op.isRefreshingSubscription || op.isImportingProfile || op.isUpdatingProfiles || op.isUpdatingBypassPolicy ||
      op.isTransferringProfiles || op.isUpdatingRoutingMode || op.isUpdatingDNSRuntimePolicy) {
    return false;
  }
  return !model_.isSwitchingNetworkEngine() && !model_.isUpdatingRoutingResources() &&
         model_.proxySelectionRequests().empty();
}

kit::Result<void> ProxySelectionModel::recordVerifiedSelection(const kit::ProxySelectionState& state,
                                                               const std::string& group) {
  const auto& profile = model_.activeProfile();
  // Having nothing to record counts as success, so callers treat only a real store failure as an
  // error.
  if (!profile || !state.selected) return kit::ok();
  // The selection is stored under the profile's YAML text, the same key the offline path reads
  // back with.
  return model_.runtimeResources().recordSelection(profile->yaml, group, *state.selected);
}

// Derives the flag from all counts: {A: 0, B: 2} gives true, {A: 0} or an empty map gives false.
// It must run after counts are changed or erased.
void ProxySelectionModel::updateAutomaticRouteRecoveringState() {
  bool recovering = false;
  for (const auto& [group, count] : model_.routeState().automaticRouteFailureCounts) recovering = recovering || count >= 1;
  model_.isAutomaticRouteRecovering = recovering;
}

// ----- the request -----

Task<void> ProxySelectionModel::requestProxySelection(std::string group, std::optional<std::string> member) {
  auto summary = selectableGroupSummary(group);
  if (!summary) co_return;
  auto& requests = model_.proxySelectionRequests();
  // One request per group at a time; a second one for the same group is dropped, not queued.
  if (requests.count(group)) co_return;
  if (!model_.state().is(Kind::connected)) {
    co_await requestOfflineProxySelection(std::move(*summary), std::move(member));
    co_return;
  }

  // Marked before the first co_await, so a call arriving during the wait finds the group pending.
  // From here each way out must go through finishRequest, or the group would stay blocked.
  requests.insert(group);
  emit proxySelectionRequestsChanged();
  // Taken by value before any waiting; each later publish or report compares against this ID.
  const auto connectionID = model_.providerConnectionID();
  TunnelManager::log().log(kit::LogLevel::debug, std::string("stage=proxySelection request operation=") +
                                                     (member ? "select" : "snapshot"));
  if (model_.routeState().messages.count(group)) setProxySelectionMessage(group, std::nullopt);
  auto client = ProviderMessageClient::guarded(model_);

  // Without a member this is a read: the engine's present choice is applied and nothing is
  // switched.
  if (!member) {
    auto snapshot = co_await client.snapshot(group);
    if (snapshot.ok()) {
      co_await applySelection(group, std::move(*snapshot), connectionID);
    } else {
      reportFailure(group, snapshot.error(), connectionID);
    }
    finishRequest(group, connectionID);
    co_return;
  }

  // The state before the switch is the rollback target, so without it the switch is not attempted.
  auto previous = co_await client.snapshot(group);
  if (!previous.ok()) {
    reportFailure(group, previous.error(), connectionID);
    finishRequest(group, connectionID);
    co_return;
  }
  auto switched = co_await client.select(group, *member);
  if (!switched.ok()) {
    // The engine kept its member: show that one, not nothing.
    publishEngineChoice(group, std::move(*previous), connectionID);
    reportFailure(group, switched.error(), connectionID);
    finishRequest(group, connectionID);
    co_return;
  }

  // Verification: the engine measures the group through the tunnel, the
  // hot-switch rule judges it, and traffic must get through.
  std::optional<kit::Error> failed;
  // The address of the check that went unanswered, for the message.
  std::optional<std::string> unansweredURL;
  kit::ProxyLatencyState measured;
  // A copy, because it is still needed after the latency measurement and the active profile may
  // change during that wait.
  const auto summaryNow = model_.activeProfileSummary();
  if (!summaryNow) {
    failed = tunnel_errors::providerSelectorUnavailable();
  } else {
    std::string probe = checkURL(group);
    auto latency = co_await client.activeLatency(group, probe, 10000);
    if (!latency.ok()) {
      failed = latency.error();
      unansweredURL = probe;
    } else if (!policy::hot_switch_accepts(*member, *summaryNow, *latency)) {
      failed = tunnel_errors::noResponsiveProxy();
      unansweredURL = probe;
    } else {
      measured = std::move(*latency);
      // The quality check is an optional hook. When it is not set, the accepted latency alone
      // verifies the switch.
      if (checkConnectionQuality) {
        auto quality = co_await checkConnectionQuality();
        if (!quality.ok()) {
          failed = quality.error();
          unansweredURL = model_.qualityProbeURL();
        }
      }
    }
  }

  if (failed) {
    bool restored = false;
    // Rolling back makes sense only towards a different member. Going from A to B restores A;
    // asking for B while B was already selected leaves nothing to restore.
    if (previous->selected && *previous->selected != *member) {
      restored = co_await restorePrevious(client, group, previous->selected, "proxySelection hotSwitch");
    }
    if (!restored) {
      // Nothing to go back to, or the way back failed: what the engine
      // uses now is the only truth left to show.
      auto now = co_await client.snapshot(group);
      // If even this snapshot fails, the answer to the switch itself is the latest state known.
      publishEngineChoice(group, now.ok() ? std::move(*now) : std::move(*switched), connectionID);
    }
    // Whatever the check failed with, the group gets the same general error first. The more
    // telling text below replaces it when an address went unanswered.
    reportFailure(group, tunnel_errors::noResponsiveProxy(), connectionID);
    // setProxySelectionMessage does not check the connection itself, so the check is made here.
    if (unansweredURL && stillCurrent(connectionID)) {
      setProxySelectionMessage(
          group,
          AppLanguageController::localizedFormat(
              "%1$@ did not answer %2$@. Check that the node can reach this address, or give the group another test URL.",
              QString::fromStdString(*member), QString::fromStdString(*unansweredURL))
              .toStdString());
    }
    finishRequest(group, connectionID);
    co_return;
  }

  // Recorded only once the latency and any quality check have passed, so a rejected switch leaves
  // no figures from this request.
  if (recordLatencyMeasurements) recordLatencyMeasurements(measured, group);
  const auto& summaryAfter = model_.activeProfileSummary();
  if (summaryAfter) {
    auto verified = Readiness::groupsToVerify(*summaryAfter);
    if (!verified.empty() && verified.front().name == group) {
      // The global routing mode follows the primary route; its answer does
      // not matter.
      std::string global(Readiness::globalGroupName);
      (void)co_await client.select(std::move(global), group);
    }
  }
  // Existing connections would go on using the old member. They are closed only on a real change,
  // so choosing the current member again does not cut them.
  if ((!previous->selected || *previous->selected != *member) && model_.closesConnectionsOnProxySwitch()) {
    co_await closeGroupConnections(group);
  }
  co_await applySelection(group, std::move(*switched), connectionID);
  finishRequest(group, connectionID);
}

Task<void> ProxySelectionModel::applySelection(const std::string& group, kit::ProxySelectionState state,
                                               const std::optional<std::string>& connectionID) {
  // The caller has awaited the engine, so a result from an earlier connection is dropped here
  // before it touches state or store.
  if (!stillCurrent(connectionID)) co_return;
  auto existing = model_.routeState().selections.find(group);
  // An unchanged state is not signalled again, but the bookkeeping and the recording below still
  // run.
  if (existing == model_.routeState().selections.end() || !(existing->second == state)) setSelection(group, state);

  const auto& summary = model_.activeProfileSummary();
  if (state.selected && summary) {
    // A group that is automatic itself needs no child entry. Otherwise the selected member
    // decides: if it leads to an automatic group, that group's name is kept as the child.
    if (automaticProxySelectionGroups().count(group)) {
      model_.routeState().automaticReadinessGroupNames.insert(group);
      model_.routeState().automaticReadinessChildGroups.erase(group);
    } else {
      auto intent = Readiness::routeIntent(*state.selected, *summary);
      if (intent.behavior == Readiness::RouteIntent::Behavior::automatic) {
        model_.routeState().automaticReadinessGroupNames.insert(group);
        if (intent.automaticChild) {
          model_.routeState().automaticReadinessChildGroups[group] = intent.automaticChild->name;
        } else {
          model_.routeState().automaticReadinessChildGroups.erase(group);
        }
      } else {
        model_.routeState().automaticReadinessGroupNames.erase(group);
        model_.routeState().automaticReadinessChildGroups.erase(group);
        // With a fixed member the old automatic failures no longer apply. If this group held the
        // only count, say {G: 2}, erasing it and recomputing turns the recovering flag off.
        model_.routeState().automaticRouteFailureCounts.erase(group);
        updateAutomaticRouteRecoveringState();
      }
    }
  }
  TunnelManager::log().log(kit::LogLevel::debug, "stage=proxySelection success members=" +
                                                     std::to_string(state.members.size()) +
                                                     " selected=" + presence_word(state.selected));
  if (state.selected && model_.activeProfile()) {
    auto stored = recordVerifiedSelection(state, group);
    // A failed store leaves the selection in place, since the engine already uses it; only the
    // message tells that it was not saved.
    if (!stored.ok()) setProxySelectionMessage(group, proxySelectionErrorMessage(stored.error(), true));
  }
}

void ProxySelectionModel::reportFailure(const std::string& group, const kit::Error& error,
                                        const std::optional<std::string>& connectionID) {
  if (!stillCurrent(connectionID)) return;
  TunnelManager::log().error("stage=proxySelection failed error=" + reflecting_description(error));
  setProxySelectionMessage(group, error.description);
}

void ProxySelectionModel::finishRequest(const std::string& group, const std::optional<std::string>& connectionID) {
  // Compares the ID alone, not the connected state, so a request that outlives its tunnel still
  // clears its mark while the ID is unchanged. Under another ID the mark may belong to a newer
  // request and is left alone.
  if (model_.providerConnectionID() != connectionID) return;
  if (model_.proxySelectionRequests().erase(group)) emit proxySelectionRequestsChanged();
}

Task<bool> ProxySelectionModel::restorePrevious(ProviderMessageClient& client, std::string group,
                                                std::optional<std::string> previous, std::string_view stage) {
  if (!previous) co_return false;
  // On success the engine's answer is published at once, so callers need not publish the old
  // member themselves. False means that there was no previous member or that the engine refused,
  // and the selection shown was not touched.
  auto restored = co_await client.select(group, *previous);
  if (restored.ok()) {
    setSelection(group, std::move(*restored));
    TunnelManager::log().info("stage=" + std::string(stage) + " rollback success");
    co_return true;
  }
  TunnelManager::log().error("stage=" + std::string(stage) + " rollback failed");
  co_return false;
}

void ProxySelectionModel::publishEngineChoice(const std::string& group, kit::ProxySelectionState state,
                                              const std::optional<std::string>& connectionID) {
  if (!stillCurrent(connectionID)) return;
  auto existing = model_.routeState().selections.find(group);
  if (existing != model_.routeState().selections.end() && existing->second == state) return;
  setSelection(group, std::move(state));
}

std::string ProxySelectionModel::checkURL(const std::string& group) const {
  const auto& profile = model_.activeProfile();
  const std::string url = profile ? kit::ProfileConfigurationInspector::groupTestURL(profile->yaml, group) : std::string();
  // rfind with position 0 tests only the start of the string. A test address without either prefix
  // gives way to the general quality probe.
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
  return model_.qualityProbeURL();
}

Task<void> ProxySelectionModel::readEngineChoices(std::vector<std::string> groups,
                                                  std::function<bool(const std::string&)> wanted) {
  // Groups are read one after another. A changed connection ends the whole run, while a failed
  // snapshot skips just that group.
  const auto connectionID = model_.providerConnectionID();
  auto client = ProviderMessageClient::guarded(model_);
  for (const auto& name : groups) {
    // A separate copy is moved into the call, because name is still needed after the wait.
    auto group = name;
    auto snapshot = co_await client.snapshot(std::move(group));
    if (!stillCurrent(connectionID)) co_return;
    // The filter is asked after the answer has arrived, so it judges the state as it is now and
    // not as it was when the list was made.
    if (!snapshot.ok() || !wanted(name)) continue;
    publishEngineChoice(name, std::move(*snapshot), connectionID);
  }
}

Task<void> ProxySelectionModel::readUnreadEngineChoices() {
  if (!model_.state().is(Kind::connected) || !model_.activeProfileSummary()) co_return;
  // Names are collected before the first wait, so no iterator into the summary or the selections
  // is held across it.
  std::vector<std::string> unread;
  for (const auto& group : model_.activeProfileSummary()->proxyGroups) {
    if (!model_.routeState().selections.count(group.name)) unread.push_back(group.name);
  }
  // A request of the user's may have published the group meanwhile.
  co_await readEngineChoices(std::move(unread),
                             [this](const std::string& name) { return !model_.routeState().selections.count(name); });
}

Task<void> ProxySelectionModel::rereadEngineChosenGroups(std::optional<Duration> now) {
  if (!model_.state().is(Kind::connected) || !model_.activeProfileSummary()) co_return;
  // Without a time the reread is neither throttled nor stamped. With one, a stamp at 100 s on the
  // same connection blocks a call at 104 s and lets one at 105 s through.
  if (now) {
    if (engineChoicesRereadAt_ && engineChoicesRereadAt_->connectionID == model_.providerConnectionID() &&
        *now - engineChoicesRereadAt_->at < 5s) {
      co_return;
    }
    // Stamped before reading, so a second call during a slow read is held off as well.
    engineChoicesRereadAt_ = Refreshed{model_.providerConnectionID(), *now};
  }
  std::vector<std::string> chosen;
  for (const auto& group : model_.activeProfileSummary()->proxyGroups) {
    // In groups of other types the engine makes the choice, so it can change without any request
    // here.
    if (!policy::is_group_type(group, "select")) chosen.push_back(group.name);
  }
  // A group switched by a request meanwhile keeps what the request found.
  co_await readEngineChoices(std::move(chosen),
                             [this](const std::string& name) { return !model_.proxySelectionRequests().count(name); });
}

Task<void> ProxySelectionModel::closeGroupConnections(const std::string& group) {
  auto client = ProviderMessageClient::guarded(model_);
  kit::ConnectionCloseRequest request{kit::ConnectionCloseRequest::Proxy{group}};
  // The result only goes to the log; a failed close does not undo the switch.
  auto closed = co_await client.closeConnections(std::move(request));
  if (closed.ok()) {
    TunnelManager::log().info("stage=closeConnections closed=" + std::to_string(*closed));
  } else {
    TunnelManager::log().error("stage=closeConnections failed error=" + reflecting_description(closed.error()));
  }
}

// ----- offline -----

Task<void> ProxySelectionModel::requestOfflineProxySelection(kit::ProxyGroupConfigurationSummary group,
                                                             std::optional<std::string> member) {
  const auto& s = model_.state();
  if (!(s.is(Kind::disconnected) || s.is(Kind::failed))) co_return;
  // Requires that no selection is pending in any group, so the mark below must come after this
  // check.
  if (!model_.hasAcceptedPrivacyDisclosure() || !canChangeConfiguration()) co_return;
  if (!model_.activeProfile()) co_return;
  const std::string yaml = model_.activeProfile()->yaml;
  const std::string& name = group.name;

  model_.proxySelectionRequests().insert(name);
  emit proxySelectionRequestsChanged();
  // Signals only the message change here; proxyRoutesChanged follows from setSelection on success
  // or from setting the message on failure.
  if (model_.routeState().messages.erase(name)) emit proxySelectionMessagesChanged();

  auto& store = model_.runtimeResources();
  // Shows the message and removes the pending mark, so an error path only has to return.
  auto fail = [&](const kit::Error& error) {
    TunnelManager::log().error("stage=proxySelection offline failed error=" + error.code);
    setProxySelectionMessage(name, proxySelectionErrorMessage(error, true));
    model_.proxySelectionRequests().erase(name);
    emit proxySelectionRequestsChanged();
  };
  if (member) {
    // A member the group does not list is not stored. The request goes on and shows what the store
    // already holds.
    auto allowed = std::find(group.members.begin(), group.members.end(), *member) != group.members.end();
    if (allowed) {
      auto recorded = store.recordSelection(yaml, name, *member);
      if (!recorded.ok()) {
        fail(recorded.error());
        co_return;
      }
    }
  }
  // Read back instead of taking the member as given, so the selection shown is the one derived
  // from stored data.
  auto persisted = store.storedSelections(yaml);
  if (!persisted.ok()) {
    fail(persisted.error());
    co_return;
  }
  kit::ProfileConfigurationSummary summary;
  if (model_.activeProfileSummary()) {
    summary = *model_.activeProfileSummary();
  } else if (auto inspected = store.inspect(yaml, {}); inspected.ok()) {
    summary = std::move(*inspected);
  }
  auto derived = kit::InitialProxySelectionPolicy::selections(*persisted, summary);
  std::optional<std::string> selected;
  // No derived entry leaves the selection empty, and the group is published with its configured
  // members alone.
  if (auto it = derived.find(name); it != derived.end()) selected = it->second;
  setSelection(name, kit::ProxySelectionState{selected, group.members});
  TunnelManager::log().log(kit::LogLevel::debug,
                           std::string("stage=proxySelection offline success selected=") + presence_word(selected));
  model_.proxySelectionRequests().erase(name);
  emit proxySelectionRequestsChanged();
}

// ----- refresh and adjacent members -----

Task<void> ProxySelectionModel::refreshProxySelectionIfStale(std::string group, Duration now) {
  const bool connected = model_.state().is(Kind::connected);
  if (connected) {
    auto it = proxySelectionRefreshedAt_.find(group);
    // An entry counts only for the connection it was made on, so a new connection reads afresh. On
    // the same one, a refresh at 100 s blocks a call at 109 s but not at 110 s. Offline requests
    // are not throttled.
    if (it != proxySelectionRefreshedAt_.end() && it->second.connectionID == model_.providerConnectionID() &&
        now - it->second.at < 10s) {
      co_return;
    }
  }
  co_await requestProxySelection(group, std::nullopt);
  // The request returns no outcome, so a failed read is stamped too and waits out the same 10
  // seconds.
  if (model_.state().is(Kind::connected)) proxySelectionRefreshedAt_[group] = {model_.providerConnectionID(), now};
}

Task<void> ProxySelectionModel::selectAdjacentProxy(selection_policy::CycleDirection direction) {
  auto primary = primaryProxyGroup();
  if (!primary || model_.proxySelectionRequests().count(primary->name)) co_return;
  std::vector<std::string> members = primary->members;
  std::optional<std::string> selected;
  if (auto it = model_.routeState().selections.find(primary->name); it != model_.routeState().selections.end()) {
    // The published state replaces the configured members, so stepping follows the list the engine
    // or the offline path last gave.
    members = it->second.members;
    selected = it->second.selected;
  }
  auto next = policy::adjacent_member(members, selected, direction);
  if (next) co_await requestProxySelection(primary->name, std::move(next));
}

bool ProxySelectionModel::canSelectAdjacentProxy() const {
  auto primary = primaryProxyGroup();
  if (!primary || model_.proxySelectionRequests().count(primary->name)) return false;
  auto it = model_.routeState().selections.find(primary->name);
  const auto& members = it != model_.routeState().selections.end() ? it->second.members : primary->members;
  // Counts the same list that selectAdjacentProxy steps through; with fewer than two members there
  // is nowhere to go.
  return members.size() >= 2;
}

// ----- automatic route selection -----

Task<kit::Result<kit::ProxySelectionState>> ProxySelectionModel::runAutomaticRouteSelection(
    kit::ProxyGroupConfigurationSummary group, ProviderMessageClient client, std::optional<std::string> preferred,
    CancellationToken cancel) {
  // Unlike a user request, this neither marks the group as pending nor sets a message; the caller
  // receives the outcome as a Result.
  const std::string name = group.name;
  auto snapshot = co_await client.snapshot(name);
  // Nothing has been switched up to the candidate loop, so these early returns need no rollback.
  if (!snapshot.ok()) co_return std::move(snapshot).error();
  std::string probe = checkURL(name);
  auto latency = co_await client.latency(name, std::move(probe), 10000);
  if (!latency.ok()) co_return std::move(latency).error();
  if (recordLatencyMeasurements) recordLatencyMeasurements(*latency, name);

  // Gives nullopt both for a member missing from the results and for one listed without a delay.
  auto delayOf = [&](const std::string& member) -> std::optional<std::uint32_t> {
    for (const auto& r : latency->results) {
      if (r.member == member) return r.delayMilliseconds;
    }
    return std::nullopt;
  };
  // The built-in outlets carry no figure of the user's (the engine's
  // direct answer is no node's speed): the measured members come first,
  // fastest first, and an outlet only when none of them carries traffic.
  std::vector<std::string> candidates, outlets;
  for (auto& member : Readiness::orderedRouteCandidates(snapshot->selected, group.members, snapshot->members, *latency)) {
    if (policy::is_builtin_outlet(member)) {
      outlets.push_back(std::move(member));
    } else if (delayOf(member)) {
      // Members without a delay are dropped. With A at 80 ms, B at 40 ms, C unmeasured and an
      // outlet O, only A, B and O remain, and O is placed last.
      candidates.push_back(std::move(member));
    }
  }
  candidates.insert(candidates.end(), outlets.begin(), outlets.end());
  candidates = policy::ordered_candidates(std::move(candidates), preferred);
  if (candidates.empty()) co_return tunnel_errors::noResponsiveProxy();

  // From here every failure puts the previous member back.
  const auto previous = snapshot->selected;
  constexpr std::string_view stage = "automaticRouteSelection";
  // Only the primary group's candidates must carry traffic. In other groups a switch the engine
  // confirms counts as success and is entered as 204.
  const bool verifiesTraffic = !model_.activeProfileSummary() || isPrimaryReadinessGroup(name);
  std::vector<Readiness::ProbeMeasurement> measurements;
  for (const auto& member : candidates) {
    // Cancellation is noticed between candidates; a select or check already running is finished
    // first. Earlier candidates may have moved the engine, hence the rollback.
    if (cancel.cancelled()) {
      co_await restorePrevious(client, name, previous, stage);
      co_return tunnel_errors::cancelled();
    }
    const std::uint32_t ms =
        policy::is_builtin_outlet(member) ? Readiness::noLatency : delayOf(member).value_or(Readiness::noLatency);
    auto selected = co_await client.select(name, member);
    // An accepted call is not enough: the engine must report this very member. Otherwise the
    // attempt is kept without a status and the next candidate is tried.
    if (!selected.ok() || selected->selected != member) {
      measurements.push_back({member, ms, std::nullopt});
      continue;
    }
    if (!verifiesTraffic) {
      measurements.push_back({member, ms, 204});
      break;
    }
    // Without a status hook the confirmed switch stands as success.
    std::optional<int> status = 204;
    if (checkConnectionQualityStatus) {
      auto checked = co_await checkConnectionQualityStatus(10s);
      status = checked.ok() ? std::optional<int>(*checked) : std::nullopt;
    }
    measurements.push_back({member, ms, status});
    // The first success ends the search. If A fails and B answers 204, a third candidate is not
    // switched to at all.
    if (status == 204) break;
  }
  std::optional<Readiness::ProbeMeasurement> chosen;
  std::optional<kit::Error> failed;
  // Checked once more because cancellation may have come during the last probe; it then outweighs
  // a successful measurement.
  if (cancel.cancelled()) {
    failed = tunnel_errors::cancelled();
  } else if (chosen = Readiness::fastestSuccessfulProbe(measurements); !chosen) {
    failed = tunnel_errors::noResponsiveProxy();
  }
  if (failed) {
    co_await restorePrevious(client, name, previous, stage);
    co_return std::move(*failed);
  }
  // Selecting the chosen member again yields the state to publish and confirms that the engine
  // holds it.
  auto final = co_await client.select(name, chosen->member);
  if (!final.ok() || final->selected != chosen->member) {
    // A successful answer that names another member carries no error of its own, so one is
    // supplied.
    kit::Error error = final.ok() ? tunnel_errors::providerSelectorUnavailable() : final.error();
    co_await restorePrevious(client, name, previous, stage);
    co_return error;
  }
  std::size_t verified = 0;
  // At most 1, since the loop stops at the first 204.
  for (const auto& m : measurements) verified += m.statusCode == 204 ? 1 : 0;
  TunnelManager::log().info("stage=automaticRouteSelection success candidates=" + std::to_string(candidates.size()) +
                            " verified=" + std::to_string(verified));
  setSelection(name, *final);
  if (model_.activeProfile()) {
    auto stored = recordVerifiedSelection(*final, name);
    if (!stored.ok()) {
      // The new member is already published here; a successful restore switches the engine back
      // and publishes the old one over it.
      co_await restorePrevious(client, name, previous, stage);
      co_return std::move(stored).error();
    }
  }
  co_return std::move(*final);
}

// ----- reset -----

void ProxySelectionModel::reset() {
  // The route state itself is reset by the model.
  setAutomaticGroupLeaves({});
  // These are signalled without comparing, so listeners reread the manager's state. Only the
  // automatic leaves above signal on change alone.
  emit proxySelectionsChanged();
  emit proxySelectionMessagesChanged();
  emit proxySelectionRequestsChanged();
}

}  // namespace app

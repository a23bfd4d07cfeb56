#pragma once

#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "desktop/model/runtime/cancellation.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"
#include "desktop/model/selection/selection_policies.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/proxy_selection.h"

namespace app {

class TunnelManager;

// The user's and the automatic choices of a group's member. While
// connected a choice is a hot switch: the engine switches, the group is
// measured through the tunnel and traffic must flow, else the previous
// member is selected again. While disconnected a choice is only stored for
// the active profile; the next connection starts with it.
//
// Operations never fail to their callers: outcomes are the published
// selections, messages and in-flight marks. Everything runs on the main
// thread and suspends at each provider message.
class ProxySelectionModel : public QObject {
  Q_OBJECT

 public:
  explicit ProxySelectionModel(TunnelManager& model, QObject* parent = nullptr);

  // ----- published (kept in the model's route state, shared with the
  // connection lifecycle) -----
  const std::map<std::string, kit::ProxySelectionState>& proxySelections() const;
  const std::map<std::string, std::string>& proxySelectionMessages() const;
  // Groups in flight; shared with the model's change gates.
  const std::set<std::string>& proxySelectionRequests() const;
  // Groups whose member the application picks (fastest, failover).
  std::set<std::string> automaticProxySelectionGroups() const;
  // Readiness tracking of the connection lifecycle and route health.
  std::set<std::string>& automaticReadinessGroupNames();
  std::map<std::string, std::string>& automaticReadinessChildGroups();
  std::map<std::string, int>& automaticRouteFailureCounts();
  std::map<std::string, std::string>& automaticGroupLeaves() { return automaticGroupLeaves_; }
  // Publishes the members automatic groups lead to, only when they changed.
  void setAutomaticGroupLeaves(std::map<std::string, std::string> leaves);
  // Another feature sets a group's message (failover, route health).
  void setProxySelectionMessage(const std::string& group, std::optional<std::string> message);

  // ----- operations -----
  // A member switches the group; none re-reads its selection. Only
  // "select" groups of the active profile; a second request for a group in
  // flight is ignored.
  Task<void> requestProxySelection(std::string group, std::optional<std::string> member);
  // Publishes the member the engine uses for every group of the active
  // profile the model holds no selection for yet (groups nobody switched
  // or opened, automatic ones included), so views show the engine's choice
  // while traffic runs through it. Adds no in-flight mark.
  Task<void> readUnreadEngineChoices();
  // Re-reads every group whose member the engine chooses itself (any kind
  // but "select"): a failed check or connection moves a fallback group on,
  // and the group's current node is the member the engine reports. With
  // `now` (the scheduler's clock), not within 5 s of the last re-read.
  Task<void> rereadEngineChosenGroups(std::optional<Duration> now = std::nullopt);
  // The address every check of `group` requests (a switch's check, its
  // latency tests, the automatic choice, route health): the group's own
  // `url` when the profile gives an http(s) one, else the model's check URL.
  std::string checkURL(const std::string& group) const;
  // Re-reads a group unless it was read within 10 s on this provider
  // connection (`now` on the scheduler's clock).
  Task<void> refreshProxySelectionIfStale(std::string group, Duration now);
  // The previous/next node commands on the primary group.
  Task<void> selectAdjacentProxy(selection_policy::CycleDirection direction);
  bool canSelectAdjacentProxy() const;
  // Lets the engine measure the group, switches to the fastest member that
  // carries traffic and stores it; the previous member comes back on any
  // failure after the measurement.
  Task<kit::Result<kit::ProxySelectionState>> runAutomaticRouteSelection(kit::ProxyGroupConfigurationSummary group,
                                                                         ProviderMessageClient client,
                                                                         std::optional<std::string> preferred,
                                                                         CancellationToken cancel = {});

  // ----- queries -----
  // The active profile's "select" group of that name.
  std::optional<kit::ProxyGroupConfigurationSummary> selectableGroupSummary(const std::string& name) const;
  // The first "select" group with two or more members not in an
  // automatic mode.
  std::optional<kit::ProxyGroupConfigurationSummary> primaryProxyGroup() const;
  // Whether the group is the first whose route readiness verifies (every
  // group while no summary is known).
  bool isPrimaryReadinessGroup(const std::string& group) const;
  static std::string proxySelectionErrorMessage(const kit::Error& error, bool fromSelectionStore);
  static constexpr std::string_view kStoreFailureMessage = "The selected node could not be saved securely.";

  // ----- what other features plug in -----
  // The connection-quality probe through the tunnel (10 s); absent, the
  // engine's active measurement alone verifies a hot switch.
  std::function<Task<kit::Result<void>>()> checkConnectionQuality;
  // The same probe with a time limit, answering the status code; absent,
  // automatic route selection counts an engine-confirmed switch as 204.
  std::function<Task<kit::Result<int>>(Duration)> checkConnectionQualityStatus;
  // Where engine latency answers go (the latency index).
  std::function<void(const kit::ProxyLatencyState&, const std::string& group)> recordLatencyMeasurements;

  // The selection half of the runtime proxy reset: every selection,
  // message, in-flight mark and readiness entry of the ended connection.
  void reset();
  // Publishes whether any group has a recorded route failure.
  void updateAutomaticRouteRecoveringState();

 signals:
  void proxySelectionsChanged();
  void proxySelectionMessagesChanged();
  void proxySelectionRequestsChanged();
  void automaticGroupLeavesChanged();

 private:
  Task<void> requestOfflineProxySelection(kit::ProxyGroupConfigurationSummary group,
                                          std::optional<std::string> member);
  Task<void> applySelection(const std::string& group, kit::ProxySelectionState state,
                            const std::optional<std::string>& connectionID);
  void reportFailure(const std::string& group, const kit::Error& error,
                     const std::optional<std::string>& connectionID);
  void finishRequest(const std::string& group, const std::optional<std::string>& connectionID);
  void setSelection(const std::string& group, kit::ProxySelectionState state);
  bool stillCurrent(const std::optional<std::string>& connectionID) const;
  bool canChangeConfiguration() const;
  Task<void> closeGroupConnections(const std::string& group);
  // Selects the member in use before a failed switch; the stage names the
  // log lines.
  // True when the previous member is in use again.
  Task<bool> restorePrevious(ProviderMessageClient& client, std::string group, std::optional<std::string> previous,
                             std::string_view stage);
  // Publishes what the engine answered for a group, without storing it.
  void publishEngineChoice(const std::string& group, kit::ProxySelectionState state,
                           const std::optional<std::string>& connectionID);
  kit::Result<void> recordVerifiedSelection(const kit::ProxySelectionState& state, const std::string& group);

  TunnelManager& model_;
  std::map<std::string, std::string> automaticGroupLeaves_;
  struct Refreshed {
    std::optional<std::string> connectionID;
    Duration at{};
  };
  std::map<std::string, Refreshed> proxySelectionRefreshedAt_;
  std::optional<Refreshed> engineChoicesRereadAt_;
  // Publishes the engine's answer for each group that `wanted` still asks for.
  Task<void> readEngineChoices(std::vector<std::string> groups,
                               std::function<bool(const std::string&)> wanted);
};

}  // namespace app

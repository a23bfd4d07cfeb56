#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/model/runtime/cancellation.h"
#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/runtime/task.h"
#include "desktop/model/runtime/task_scope.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/resources/bundled_routing_resources.h"
#include "kit/resources/routing_resource_download_client.h"
#include "kit/stores/routing_resource_store.h"

namespace app {

// The routing resources the active profile needs (the country database and
// the GeoSite file) on the model: their statuses, preparing them again,
// downloading newer copies and importing a file the user chose. The work
// runs away from the main thread; the model's flag and status line report
// it (the connect's own preparation shares both).
class RoutingResources {
 public:
  using StoreFactory = std::function<kit::Result<kit::RoutingResourceStore>()>;
  using SourceLookup = kit::RoutingResourceDownloadClient::SourceLookup;

  struct Inputs {
    TunnelManager& model;
    StoreFactory openStore;
    std::shared_ptr<kit::HttpsGetter> getter;
    // Where each kind is downloaded from (absent: the maintained sources).
    SourceLookup sources = {};
    std::optional<std::filesystem::path> bundledDirectory = {};
    bool runsInline = false;
  };
  // The largest file an import reads.
  static constexpr std::uintmax_t kMaximumImportBytes = 64u << 20;

  explicit RoutingResources(Inputs inputs);
  ~RoutingResources() { *alive_ = false; }

  const std::map<kit::RoutingResourceKind, kit::RoutingResourceStatus>& statuses() const { return statuses_; }
  bool isRefreshing() const { return isRefreshing_; }
  Signal<>& changed() { return changed_; }

  bool canUpdateRoutingResources() const;
  // Recomputes the statuses of the kinds the active profile needs; a newer
  // call's result replaces an older one's.
  void refreshRoutingResourceStatuses();
  Task<void> rebuildRoutingRules();
  Task<void> downloadRoutingResources();
  Task<void> importRoutingResource(kit::RoutingResourceKind kind, std::filesystem::path file);

  // ----- automatic updates while connected -----
  static constexpr std::string_view kAutomaticUpdateKey = "Corvane.AutomaticRoutingResourceUpdate";
  bool isAutomaticUpdateEnabled() const { return isAutomaticUpdateEnabled_; }
  void setAutomaticRoutingResourceUpdateEnabled(bool enabled);
  // Starts the loop that checks every six hours or a little more (once).
  void startRoutingResourceRefreshSchedule();
  // Starts a background refresh when every condition holds and a resource
  // the profile needs is due.
  void refreshRoutingResourcesIfDue();
  bool isAutomaticRefreshRunning() const { return automaticRefresh_.has_value(); }
  int automaticRefreshFailures() const { return automaticRefreshFailures_; }
  const std::optional<kit::Date>& nextAutomaticRefreshAttempt() const { return nextAutomaticRefreshAttempt_; }

 private:
  template <typename Fn, typename R = std::invoke_result_t<Fn>>
  Task<R> offMain(Fn fn);
  bool isBusy() const;
  Task<void> runAutomaticRoutingResourceRefresh(CancellationToken cancel);
  Task<void> runRefreshSchedule();
  void finish(std::optional<std::string> message, bool isError);

  TunnelManager& model_;
  StoreFactory openStore_;
  std::shared_ptr<kit::HttpsGetter> getter_;
  SourceLookup sources_;
  std::optional<std::filesystem::path> bundledDirectory_;
  bool runsInline_ = false;
  std::map<kit::RoutingResourceKind, kit::RoutingResourceStatus> statuses_;
  bool isRefreshing_ = false;
  std::uint64_t statusGeneration_ = 0;
  std::vector<kit::RoutingResourceKind> lastRequired_;
  bool isAutomaticUpdateEnabled_ = true;
  std::optional<CancellationSource> automaticRefresh_;
  std::optional<OneShot<bool>> automaticRefreshDone_;
  bool scheduleRunning_ = false;
  int automaticRefreshFailures_ = 0;
  std::optional<kit::Date> nextAutomaticRefreshAttempt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Signal<> changed_;
  // The refresh schedule; last, so it unwinds while the members it uses
  // are still here.
  TaskScope schedule_;
};

}  // namespace app

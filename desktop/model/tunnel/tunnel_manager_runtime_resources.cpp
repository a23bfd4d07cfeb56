// Runtime resources and the launch snapshot: the active profile becomes the
// text the engine runs on the main thread (cheap text work), then a
// background task installs the routing resources and builds the snapshot
// from values captured before it starts, so the model may change meanwhile
// without touching what the provider receives.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

// Both limits go to remoteRuleLines. Three sets of 2500 lines make 7500, so a fourth full set
// would pass the total of 8000.
constexpr std::size_t kRemoteRuleLimitPerSet = 2500;
constexpr std::size_t kRemoteRuleLimitTotal = 8000;

kit::Error no_active_profile() { return kit::make_error("noActiveProfile", "No profile is active."); }

kit::Error no_profile_tooling() {
  return kit::make_error("profileToolingUnavailable", "The profile tooling is not available.");
}

}  // namespace

void TunnelManager::setActiveProfile(std::optional<kit::ActiveProfile> profile) {
  activeProfile_ = std::move(profile);
  emit preferencesChanged();
}

void TunnelManager::setActiveProfileSummary(std::optional<kit::ProfileConfigurationSummary> summary) {
  activeProfileSummary_ = std::move(summary);
  emit preferencesChanged();
}

// The result follows the order of kAllRoutingResourceKinds, not that of the summary, so a kind
// repeated in the summary adds nothing. Without a summary it is empty.
std::vector<kit::RoutingResourceKind> TunnelManager::requiredRoutingResourceKinds() const {
  std::vector<kit::RoutingResourceKind> out;
  if (!activeProfileSummary_) return out;
  for (auto kind : kit::kAllRoutingResourceKinds) {
    const auto& required = activeProfileSummary_->requiredRoutingResources;
    if (std::find(required.begin(), required.end(), kind) != required.end()) out.push_back(kind);
  }
  return out;
}

// Everything up to the co_await runs without suspending, so the profile, the rules and the
// settings in the inputs all belong to the same moment. The first step that fails returns its
// error and no background work is started.
Task<kit::Result<LaunchPreparation>> TunnelManager::prepareRuntimeResources(kit::RoutingMode routingMode) {
  auto alive = alive_;
  if (!activeProfile_) co_return no_active_profile();
  if (!profileCompiler_ || !runtimeResources_) co_return no_profile_tooling();
  const auto profile = *activeProfile_;
  if (profile.nativeNodes) {
    // Checked before the busy flag is raised, so a profile refused here causes no change signal.
    auto checked = profileCompiler_->validateDialerProxies(*profile.nativeNodes);
    if (!checked.ok()) co_return std::move(checked).error();
  }

  log().info("stage=prepareRuntimeResources begin");
  isUpdatingRoutingResources_ = true;
  emit preferencesChanged();
  // Lowers the busy flag on each of the returns below, the failing ones included. It holds its own
  // share of the alive flag because the model may be destroyed while the background work runs, and
  // the raw pointer must not be followed then.
  struct ClearBusy {
    TunnelManager* model;
    std::shared_ptr<bool> alive;
    ~ClearBusy() {
      if (!*alive) return;
      model->isUpdatingRoutingResources_ = false;
      emit model->preferencesChanged();
    }
  } clearBusy{this, alive_};

  // The text to run: the override, then the custom and remote rules.
  std::string text = profile.yaml;
  if (profile.overrides) {
    auto compiled = profileCompiler_->applyOverride(*profile.overrides, text);
    if (!compiled.ok()) co_return std::move(compiled).error();
    text = std::move(*compiled);
  }
  const auto rules = customRules;
  const auto remote = profileCompiler_->remoteRuleLines(kRemoteRuleLimitPerSet, kRemoteRuleLimitTotal);
  // With the optimization off and no custom or remote rules, the text goes on exactly as the
  // override left it.
  if (isDomesticOptimizationEnabled || !rules.empty() || !remote.empty()) {
    auto optimized = profileCompiler_->optimizedProfile(text, rules, remote, isDomesticOptimizationEnabled);
    if (!optimized.ok()) co_return std::move(optimized).error();
    text = std::move(*optimized);
  }

  // The inputs carry two texts: the one to run, with override and rules applied, and the profile's
  // YAML as it was.
  LaunchInputs inputs{std::move(text), profile.yaml,   rules, routingMode, bypassPolicy, dnsRuntimePolicy,
                      networkEngineMode_ == kit::NetworkEngineMode::tun};
  auto services = runtimeResources_;
  // The work captures no this, so it can finish after the model is gone. It does read the clock
  // through this raw pointer, which means the scheduler has to outlive the work.
  Scheduler* scheduler = &scheduler_;
  std::function<kit::Result<LaunchPreparation>()> work = [services, inputs = std::move(inputs), scheduler] {
    return build_launch_preparation(*services, inputs, [scheduler] { return scheduler->wall_now(); });
  };
  auto background = runInBackground_(std::move(work));
  auto prepared = co_await background;
  // The result lives in the coroutine's own frame, so it can still be handed back when the model
  // is gone; only the member updates below are skipped.
  if (!*alive) co_return prepared;
  if (!prepared.ok()) co_return prepared;

  if (!prepared->installedKinds.empty()) {
    routingResourceMessage_ = "Routing rules are ready.";
    routingResourceMessageIsError_ = false;
    emit routingResourcesChanged();
  }
  log().info("stage=prepareRuntimeResources success");
  co_return prepared;
}

// The index is read from disk at most once. The outer optional says whether loading was tried, the
// inner one whether it gave an index. The caller must have runtimeResources_ set, as it is used
// without a test.
const std::optional<kit::GeoSiteCategoryIndex>& TunnelManager::bundledGeoSiteCategories() {
  if (bundledGeoSiteCategories_) return *bundledGeoSiteCategories_;
  // Filled with an empty value before anything can fail, so a missing folder, an unopened file or
  // unreadable data is remembered as no index and is not tried again on later calls.
  bundledGeoSiteCategories_.emplace();
  const auto folder = runtimeResources_->bundledResourceDirectory();
  if (!folder) return *bundledGeoSiteCategories_;
  std::ifstream in(*folder / "GeoSite.dat", std::ios::binary);
  if (!in) return *bundledGeoSiteCategories_;
  const kit::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  auto index = kit::GeoSiteCategoryIndex::fromData(bytes);
  if (index.ok()) bundledGeoSiteCategories_->emplace(std::move(*index));
  return *bundledGeoSiteCategories_;
}

}  // namespace app

/*
 * Builds what a connect needs before its provider starts: routing resources in place, then a
 * validated and encoded launch snapshot. Data flows one way, from the captured inputs through the
 * services into the result, and a failing step returns its own error at once, except for the log
 * level. The steps run in a fixed order because later ones use what earlier ones installed or
 * read.
 */
#include "desktop/model/tunnel/runtime_resources.h"

#include <algorithm>

#include "kit/policies/initial_proxy_selection_policy.h"

namespace app {

kit::Error unknown_geosite_category(std::string_view category) {
  return kit::make_error("unknownGeoSiteCategory",
                         "The custom rule GEOSITE," + std::string(category) +
                             " names a category that is not in the routing database. Edit or turn off that rule on "
                             "the Rules page.");
}

kit::Result<LaunchPreparation> build_launch_preparation(RuntimeResourceServices& services, const LaunchInputs& inputs,
                                                        const std::function<kit::Date()>& now) {
  const std::string_view text = inputs.profileText;

  // Routing resources: what the application ships, then what must be
  // downloaded.
  KIT_TRY(auto installed, services.installBundledResources(text));
  // The clock is asked again at each step, so time spent downloading counts in the later ones.
  KIT_TRY(auto downloaded, services.downloadRequiredResources(text, now()));

  // The launch snapshot, each step on the result of the one before.
  KIT_TRY_VOID(services.prepareRuntimeFiles(text, now()));
  // Selections are saved under the stored text; the compiled text would be a different key.
  KIT_TRY(auto persisted, services.storedSelections(inputs.storedProfileText));
  KIT_TRY(auto summary, services.inspect(text, inputs.customRules));
  KIT_TRY(auto resources, services.launchResourceSnapshot(text, now()));
  // Without a GeoSite database in the snapshot, the category check is skipped.
  if (auto geoSite = resources.find(kit::RoutingResourceKind::geoSite); geoSite != resources.end()) {
    KIT_TRY(auto unknown, services.unknownGeoSiteCategories(geoSite->second, inputs.customRules));
    // With several unknown categories, the error names the first in rule order.
    if (!unknown.empty()) return unknown_geosite_category(unknown.front());
  }
  std::optional<kit::Bytes> cacheKey;
  if (inputs.usesPacketTunnel) {
    KIT_TRY(auto key, services.fakeIPCacheKey());
    cacheKey = std::move(key);
  }
  // The one step whose failure is absorbed: the first level serves.
  auto level = services.diagnosticLogLevel();

  LaunchPreparation out;
  auto& s = out.snapshot;
  s.profileText = inputs.profileText;
  s.routingMode = inputs.routingMode;
  s.bypassPolicy = inputs.bypassPolicy;
  s.dnsPolicy = inputs.dnsPolicy;
  s.savedSelections = kit::InitialProxySelectionPolicy::selections(persisted, summary);
  s.routingResources = std::move(resources);
  s.fakeIPCacheKey = std::move(cacheKey);
  s.diagnosticLogLevel = level.ok() ? *level : kit::DiagnosticLogLevel::off;
  KIT_TRY_VOID(s.validate());
  out.payload = kit::ProviderLaunchSnapshotCodec::encodedPayload(s);

  out.installedKinds = std::move(installed);
  // Merges without duplicates, bundled kinds first: installed {A} and downloaded {A, B} give {A,
  // B}.
  for (auto kind : downloaded) {
    if (std::find(out.installedKinds.begin(), out.installedKinds.end(), kind) == out.installedKinds.end()) {
      out.installedKinds.push_back(kind);
    }
  }
  return out;
}

}  // namespace app

#include "desktop/model/tunnel/kit_runtime_resources.h"

#include <fstream>
#include <iterator>

#include "kit/core/profile_key_store.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/stores/routing_resource_store.h"
#include "kit/stores/runtime_policy_stores.h"

namespace app {

kit::Result<void> KitProfileTextCompiler::validateDialerProxies(const std::string&) {
  // The node editor keeps no node document the framework reads yet; the
  // compiled profile text is checked by the engine at start.
  return kit::ok();
}

kit::Result<std::string> KitProfileTextCompiler::applyOverride(const kit::ProfileOverride& override,
                                                               std::string_view yaml) {
  if (override.isEmpty()) return std::string(yaml);
  return kit::make_error("profileOverrideUnsupported",
                         "This profile's custom groups cannot be applied yet. Remove them and connect again.");
}

std::vector<std::string> KitProfileTextCompiler::remoteRuleLines(std::size_t, std::size_t) { return {}; }

kit::Result<std::string> KitProfileTextCompiler::optimizedProfile(std::string_view yaml,
                                                                  const std::vector<kit::CustomRule>&,
                                                                  const std::vector<std::string>&) {
  return std::string(yaml);
}

kit::Result<std::vector<kit::RoutingResourceKind>> KitRuntimeResourceServices::installBundledResources(
    std::string_view yaml) {
  std::vector<kit::RoutingResourceKind> installed;
  if (!bundledDirectory_) return installed;
  kit::RoutingResourceStore store(root_);
  const auto now = kit::now_date();
  for (auto kind : kit::RoutingResourceStore::requiredKinds(yaml)) {
    if (store.status(kind, now).state != kit::RoutingResourceStatus::State::notInstalled) continue;
    std::ifstream in(*bundledDirectory_ / kit::routing_resource_file_name(kind), std::ios::binary);
    if (!in) continue;
    kit::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto record = store.install(bytes, kind, kit::RoutingResourceRecord::Origin::bundled, now);
    if (!record.ok()) {
      return kit::make_error("bundledRoutingResourceInvalid", std::string(kit::routing_resource_file_name(kind)) +
                                                                  " shipped with the application failed its check.");
    }
    installed.push_back(kind);
  }
  return installed;
}

kit::Result<std::vector<kit::RoutingResourceKind>> KitRuntimeResourceServices::downloadRequiredResources(
    std::string_view, kit::Date) {
  // No download source is configured: what is installed serves.
  return std::vector<kit::RoutingResourceKind>{};
}

kit::Result<void> KitRuntimeResourceServices::prepareRuntimeFiles(std::string_view yaml, kit::Date now) {
  KIT_TRY(auto kinds, kit::RoutingResourceStore(root_).prepareRuntimeResources(yaml, now));
  (void)kinds;
  return kit::ok();
}

kit::Result<kit::ProxySelections> KitRuntimeResourceServices::storedSelections(std::string_view storedYaml) {
  return kit::ProxySelectionStore(root_).load(kit::ProxySelectionStore::Kind::verified, storedYaml);
}

kit::Result<kit::ProfileConfigurationSummary> KitRuntimeResourceServices::inspect(
    std::string_view yaml, const std::vector<kit::CustomRule>& rules) {
  return kit::ProfileConfigurationInspector::inspect(yaml, rules);
}

kit::Result<kit::RoutingResourceSnapshot> KitRuntimeResourceServices::launchResourceSnapshot(std::string_view yaml,
                                                                                            kit::Date now) {
  return kit::RoutingResourceStore(root_).launchResourceSnapshot(yaml, now);
}

kit::Result<std::vector<std::string>> KitRuntimeResourceServices::unknownGeoSiteCategories(
    kit::ByteView, const std::vector<kit::CustomRule>&) {
  // The GeoSite database is not indexed here yet; the engine checks the
  // categories when it loads the rules.
  return std::vector<std::string>{};
}

kit::Result<kit::Bytes> KitRuntimeResourceServices::fakeIPCacheKey() {
  return kit::DataProtectionProfileKeyStore::standard(root_).key(kFakeIPCacheKeyID);
}

kit::Result<kit::DiagnosticLogLevel> KitRuntimeResourceServices::diagnosticLogLevel() {
  return kit::DiagnosticLogLevelStore::applicationGroup(root_).load();
}

}  // namespace app

/*
 * Connects the model's two abstract interfaces to the kit library. The compiler half turns profile
 * text into a check result, rewritten text or rule lines; the resource half reads and writes state
 * under the application-group root. No loaded value is kept in between: every store object is
 * built from root_ for the one call that needs it. The rule provider engine and the download
 * client may be null, and then the methods that need them return an empty list.
 */
#include "desktop/model/tunnel/kit_runtime_resources.h"

#include "kit/core/profile_key_store.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/profiles/profile_override_compiler.h"
#include "kit/profiles/vesk_node_document.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/resources/bundled_routing_resources.h"
#include "kit/routing/domestic_routing_optimizer.h"
#include "kit/rules/geosite_category_index.h"
#include "kit/stores/routing_resource_store.h"
#include "kit/stores/runtime_policy_stores.h"

namespace app {

// Decoding comes first, so text that cannot be decoded fails with the decoder's error before the
// dialer check runs. In that check an unset fault means success.
kit::Result<void> KitProfileTextCompiler::validateDialerProxies(const std::string& nativeNodes) {
  KIT_TRY(auto nodes, kit::VeskNodeDocument::decode(nativeNodes));
  if (auto fault = kit::VeskNodeProfileCompiler::validateDialerProxies(nodes, kit::VeskNodeProfileCompiler::kGroupName))
    return fault->error();
  return kit::ok();
}

kit::Result<std::string> KitProfileTextCompiler::applyOverride(const kit::ProfileOverride& override,
                                                               std::string_view yaml) {
  KIT_TRY(auto compiled, kit::ProfileOverrideCompiler::apply(override, yaml));
  // A member of a local is not moved implicitly on return, so without std::move the whole profile
  // text would be copied.
  return std::move(compiled.yaml);
}

std::vector<std::string> KitProfileTextCompiler::remoteRuleLines(std::size_t maximumRules, std::size_t maximumTotal) {
  // Running without an engine is a normal setup: the caller gets an empty list, which looks the
  // same as an engine that had no lines.
  if (!ruleProviders_) return {};
  return ruleProviders_->remoteRuleLines(maximumRules, maximumTotal);
}

// The remote rules are an argument and are not fetched here from ruleProviders_, so a caller that
// wants them must obtain the lines beforehand.
kit::Result<std::string> KitProfileTextCompiler::optimizedProfile(std::string_view yaml,
                                                                  const std::vector<kit::CustomRule>& rules,
                                                                  const std::vector<std::string>& remoteRules,
                                                                  bool domesticRouting) {
  return kit::DomesticRoutingOptimizer::optimizedProfile(yaml, rules, remoteRules, domesticRouting);
}

// An unset directory is passed on as it is. The date comes from kit::now_date(), not from the
// caller as in the download, prepare and snapshot methods.
kit::Result<std::vector<kit::RoutingResourceKind>> KitRuntimeResourceServices::installBundledResources(
    std::string_view yaml) {
  kit::RoutingResourceStore store(root_);
  return kit::BundledRoutingResources(bundledDirectory_).installMissingResources(yaml, store, kit::now_date());
}

kit::Result<std::vector<kit::RoutingResourceKind>> KitRuntimeResourceServices::downloadRequiredResources(
    std::string_view yaml, kit::Date now) {
  // Without a client this succeeds with an empty list, so an empty list alone does not show that
  // the profile's resources are in place.
  if (!downloads_) return std::vector<kit::RoutingResourceKind>{};
  kit::RoutingResourceStore store(root_);
  return downloads_->ensureRequiredResources(yaml, store, now);
}

kit::Result<void> KitRuntimeResourceServices::prepareRuntimeFiles(std::string_view yaml, kit::Date now) {
  // The prepared kinds are dropped; the caller learns only whether preparation succeeded or which
  // error stopped it.
  KIT_TRY(auto kinds, kit::RoutingResourceStore(root_).prepareRuntimeResources(yaml, now));
  (void)kinds;
  return kit::ok();
}

kit::Result<std::optional<kit::DNSRuntimePolicy>> KitRuntimeResourceServices::storedDNSRuntimePolicy(
    std::string_view storedYaml) {
  return kit::DNSRuntimePolicyStore::applicationGroup(root_).loadIfPresent(storedYaml);
}

kit::Result<void> KitRuntimeResourceServices::saveDNSRuntimePolicy(const kit::DNSRuntimePolicy& policy,
                                                                 std::string_view storedYaml) {
  return kit::DNSRuntimePolicyStore::applicationGroup(root_).save(policy, storedYaml);
}

kit::Result<kit::BypassPolicy> KitRuntimeResourceServices::storedBypassPolicy() {
  return kit::BypassPolicyStore::applicationGroup(root_).load();
}

kit::Result<void> KitRuntimeResourceServices::saveBypassPolicy(const kit::BypassPolicy& policy) {
  return kit::BypassPolicyStore::applicationGroup(root_).save(policy);
}

// Load and record must name the same Kind, verified here and in recordSelection, or a recorded
// choice would not be found again.
kit::Result<kit::ProxySelections> KitRuntimeResourceServices::storedSelections(std::string_view storedYaml) {
  return kit::ProxySelectionStore(root_).load(kit::ProxySelectionStore::Kind::verified, storedYaml);
}

kit::Result<void> KitRuntimeResourceServices::recordSelection(std::string_view storedYaml, std::string_view group,
                                                             std::string_view member) {
  return kit::ProxySelectionStore(root_).record(kit::ProxySelectionStore::Kind::verified, storedYaml, group, member);
}

kit::Result<kit::ProxySelections> KitRuntimeResourceServices::storedUserSelections(std::string_view storedYaml) {
  return kit::ProxySelectionStore(root_).load(kit::ProxySelectionStore::Kind::user, storedYaml);
}

kit::Result<void> KitRuntimeResourceServices::recordUserSelection(std::string_view storedYaml, std::string_view group,
                                                                 std::string_view member) {
  return kit::ProxySelectionStore(root_).record(kit::ProxySelectionStore::Kind::user, storedYaml, group, member);
}

kit::Result<kit::ProfileConfigurationSummary> KitRuntimeResourceServices::inspect(
    std::string_view yaml, const std::vector<kit::CustomRule>& rules) {
  return kit::ProfileConfigurationInspector::inspect(yaml, rules);
}

kit::Result<kit::RoutingResourceSnapshot> KitRuntimeResourceServices::launchResourceSnapshot(std::string_view yaml,
                                                                                            kit::Date now) {
  return kit::RoutingResourceStore(root_).launchResourceSnapshot(yaml, now);
}

// Builds the index once, then looks up each enabled geosite rule in rule order, keeping repeats.
// With enabled geosite rules a and x, a disabled one y, and data holding only a, the result is the
// single code for x; a second enabled rule x would add it again.
kit::Result<std::vector<std::string>> KitRuntimeResourceServices::unknownGeoSiteCategories(
    kit::ByteView geoSite, const std::vector<kit::CustomRule>& rules) {
  KIT_TRY(auto index, kit::GeoSiteCategoryIndex::fromData(geoSite));
  std::vector<std::string> unknown;
  for (const auto& rule : rules) {
    if (rule.isEnabled && rule.kind == kit::CustomRuleKind::geoSite && !index.contains(rule.value)) {
      unknown.push_back(kit::GeoSiteCategoryIndex::categoryCode(rule.value));
    }
  }
  return unknown;
}

kit::Result<kit::Bytes> KitRuntimeResourceServices::fakeIPCacheKey() {
  // An engine start never waits on the desktop's keyring prompt (it may sit
  // unanswered for minutes): the cache's key rests in the account's 0600
  // key file. It guards a cache of fake-IP mappings, which a lost key only
  // empties.
  return kit::DataProtectionProfileKeyStore::open(root_, nullptr).key(kFakeIPCacheKeyID);
}

kit::Result<kit::DiagnosticLogLevel> KitRuntimeResourceServices::diagnosticLogLevel() {
  return kit::DiagnosticLogLevelStore::applicationGroup(root_).load();
}

kit::Result<void> KitRuntimeResourceServices::saveDiagnosticLogLevel(kit::DiagnosticLogLevel level) {
  return kit::DiagnosticLogLevelStore::applicationGroup(root_).save(level);
}

}  // namespace app

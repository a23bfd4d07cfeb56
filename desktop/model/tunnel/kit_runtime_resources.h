/*
 * Declares the kit-backed implementations of the model's profile compiler and runtime resource
 * interfaces, so the model can work against the abstract bases. The compiler's only state is an
 * optional rule provider engine; the resource services hold a root, an optional bundle directory
 * and an optional download client, all fixed at construction. Methods that can fail return
 * kit::Result, and those that depend on the date mostly take it from the caller.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "desktop/model/tunnel/runtime_resources.h"
#include "kit/core/app_group.h"
#include "kit/resources/routing_resource_download_client.h"
#include "kit/routing/rule_provider_engine.h"

namespace app {

// The application's profile tooling over the framework: the override
// compiler, the node compiler's dialer check, the remote rule lists of
// `ruleProviders` (none without it) and the domestic routing optimiser.
class KitProfileTextCompiler final : public ProfileTextCompiler {
 public:
  // Without an engine only remoteRuleLines changes its answer; the other methods do not use it.
  explicit KitProfileTextCompiler(std::shared_ptr<kit::RuleProviderEngine> ruleProviders = nullptr)
      : ruleProviders_(std::move(ruleProviders)) {}

  kit::Result<void> validateDialerProxies(const std::string& nativeNodes) override;
  kit::Result<std::string> applyOverride(const kit::ProfileOverride& override, std::string_view yaml) override;
  std::vector<std::string> remoteRuleLines(std::size_t maximumRules, std::size_t maximumTotal) override;
  kit::Result<std::string> optimizedProfile(std::string_view yaml, const std::vector<kit::CustomRule>& rules,
                                            const std::vector<std::string>& remoteRules,
                                            bool domesticRouting) override;

 private:
  // Shared ownership keeps the engine alive as long as this compiler, even if its creator lets go
  // first. May be null.
  std::shared_ptr<kit::RuleProviderEngine> ruleProviders_;
};

// The stores of the application-group root: routing resources (installed
// from `bundledDirectory` when the application ships them, downloaded with
// `downloads` when given), saved selections, the fake-IP cache key and the
// log level.
class KitRuntimeResourceServices final : public RuntimeResourceServices {
 public:
  // The bundle directory may be unset and the download client null; each then affects only the
  // methods that use it, while the stores need just the root.
  KitRuntimeResourceServices(kit::AppGroupRoot root, std::optional<std::filesystem::path> bundledDirectory,
                             std::shared_ptr<kit::RoutingResourceDownloadClient> downloads)
      : root_(std::move(root)), bundledDirectory_(std::move(bundledDirectory)), downloads_(std::move(downloads)) {}

  kit::Result<std::vector<kit::RoutingResourceKind>> installBundledResources(std::string_view yaml) override;
  kit::Result<std::vector<kit::RoutingResourceKind>> downloadRequiredResources(std::string_view yaml,
                                                                              kit::Date now) override;
  kit::Result<void> prepareRuntimeFiles(std::string_view yaml, kit::Date now) override;
  // Two sets of selections are kept for a profile text: this pair handles the verified ones, and
  // the storedUserSelections pair those of the user. A record in one is not written to the other
  // by these methods.
  kit::Result<kit::ProxySelections> storedSelections(std::string_view storedYaml) override;
  kit::Result<void> recordSelection(std::string_view storedYaml, std::string_view group,
                                    std::string_view member) override;
  kit::Result<kit::ProxySelections> storedUserSelections(std::string_view storedYaml) override;
  kit::Result<void> recordUserSelection(std::string_view storedYaml, std::string_view group,
                                        std::string_view member) override;
  kit::Result<kit::ProfileConfigurationSummary> inspect(std::string_view yaml,
                                                        const std::vector<kit::CustomRule>& rules) override;
  kit::Result<kit::RoutingResourceSnapshot> launchResourceSnapshot(std::string_view yaml, kit::Date now) override;
  // The geosite data is passed as a view, so the caller must keep the bytes alive until the call
  // returns; the result owns its strings.
  kit::Result<std::vector<std::string>> unknownGeoSiteCategories(kit::ByteView geoSite,
                                                                 const std::vector<kit::CustomRule>& rules) override;
  std::optional<std::filesystem::path> bundledResourceDirectory() const override { return bundledDirectory_; }
  kit::Result<kit::Bytes> fakeIPCacheKey() override;
  kit::Result<kit::DiagnosticLogLevel> diagnosticLogLevel() override;
  kit::Result<std::optional<kit::DNSRuntimePolicy>> storedDNSRuntimePolicy(std::string_view storedYaml) override;
  kit::Result<void> saveDNSRuntimePolicy(const kit::DNSRuntimePolicy& policy, std::string_view storedYaml) override;
  kit::Result<kit::BypassPolicy> storedBypassPolicy() override;
  kit::Result<void> saveBypassPolicy(const kit::BypassPolicy& policy) override;
  kit::Result<void> saveDiagnosticLogLevel(kit::DiagnosticLogLevel level) override;

 private:
  // Every store opened by the methods starts from this root, which is what makes a save and a
  // later load meet in the same place.
  kit::AppGroupRoot root_;
  std::optional<std::filesystem::path> bundledDirectory_;
  std::shared_ptr<kit::RoutingResourceDownloadClient> downloads_;
};

}  // namespace app

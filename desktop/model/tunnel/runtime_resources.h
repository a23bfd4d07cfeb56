#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/codecs/launch_snapshot.h"
#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/profiles/profile_configuration_summary.h"
#include "kit/values/active_profile.h"
#include "kit/values/bypass_policy.h"
#include "kit/values/custom_rule.h"
#include "kit/values/dns_runtime_policy.h"
#include "kit/values/routing_resource.h"

namespace app {

// What a connect hands its provider: the checked launch snapshot, its
// encoding for the start options, and the routing resources installed or
// downloaded while it was made.
struct LaunchPreparation {
  kit::ProviderLaunchSnapshot snapshot;
  kit::Bytes payload;
  std::vector<kit::RoutingResourceKind> installedKinds;
};

// The profile tooling a connect runs on the main thread to turn the active
// profile into the text the engine runs. Cheap, pure text work.
class ProfileTextCompiler {
 public:
  virtual ~ProfileTextCompiler() = default;

  // The dialer check of a native profile's node document: every dialer
  // names another node. Fails with the node compiler's error, or the
  // document's when it cannot be read.
  virtual kit::Result<void> validateDialerProxies(const std::string& nativeNodes) = 0;
  // The profile text with the user's override laid over it.
  virtual kit::Result<std::string> applyOverride(const kit::ProfileOverride& override, std::string_view yaml) = 0;
  // The lines of the user's remote rule lists, at most `maximumRules` lines
  // of one list and `maximumTotal` in all.
  virtual std::vector<std::string> remoteRuleLines(std::size_t maximumRules, std::size_t maximumTotal) = 0;
  // The text with the custom rules and remote rule lines placed for the
  // engine, and domestic destinations sent direct when `domesticRouting`
  // (the user's switch) is on.
  virtual kit::Result<std::string> optimizedProfile(std::string_view yaml, const std::vector<kit::CustomRule>& rules,
                                                    const std::vector<std::string>& remoteRules,
                                                    bool domesticRouting) = 0;
};

// The stores and resources behind a launch snapshot. Every call may block
// on the disk or the key store, so the model calls them only from its
// background task, on values it captured first; an implementation keeps
// no state the main thread reads.
class RuntimeResourceServices {
 public:
  virtual ~RuntimeResourceServices() = default;

  // Installs what the application ships for the profile's needs; the kinds
  // installed now.
  virtual kit::Result<std::vector<kit::RoutingResourceKind>> installBundledResources(std::string_view yaml) = 0;
  // Downloads what the profile needs and lacks; the kinds downloaded now.
  virtual kit::Result<std::vector<kit::RoutingResourceKind>> downloadRequiredResources(std::string_view yaml,
                                                                                      kit::Date now) = 0;
  // Puts the resources the profile needs where the engine reads them.
  virtual kit::Result<void> prepareRuntimeFiles(std::string_view yaml, kit::Date now) = 0;
  // The verified group selections saved for a profile, keyed by its text
  // as stored.
  virtual kit::Result<kit::ProxySelections> storedSelections(std::string_view storedYaml) = 0;
  // Saves a group's member among them: the member the next connection
  // starts with (a verified switch, or a choice made while disconnected).
  virtual kit::Result<void> recordSelection(std::string_view storedYaml, std::string_view group,
                                            std::string_view member) = 0;
  // The members the user chose for failover groups (their preferred
  // members), kept apart from the verified ones.
  virtual kit::Result<kit::ProxySelections> storedUserSelections(std::string_view storedYaml) = 0;
  virtual kit::Result<void> recordUserSelection(std::string_view storedYaml, std::string_view group,
                                                std::string_view member) = 0;
  virtual kit::Result<kit::ProfileConfigurationSummary> inspect(std::string_view yaml,
                                                                const std::vector<kit::CustomRule>& rules) = 0;
  // The resources handed to the engine at start.
  virtual kit::Result<kit::RoutingResourceSnapshot> launchResourceSnapshot(std::string_view yaml, kit::Date now) = 0;
  // The folder of the routing databases the application ships; none when
  // it ships none.
  virtual std::optional<std::filesystem::path> bundledResourceDirectory() const { return std::nullopt; }
  // The GEOSITE categories the rules name that the database lacks, in rule
  // order.
  virtual kit::Result<std::vector<std::string>> unknownGeoSiteCategories(kit::ByteView geoSite,
                                                                         const std::vector<kit::CustomRule>& rules) = 0;
  // The key of the engine's fake-IP cache, created on first use.
  virtual kit::Result<kit::Bytes> fakeIPCacheKey() = 0;
  // The diagnostic log level the user chose.
  virtual kit::Result<kit::DiagnosticLogLevel> diagnosticLogLevel() = 0;
  // The TUN-mode DNS overrides saved for a profile, keyed by its text as
  // stored (before overrides); none when nothing is saved for it.
  virtual kit::Result<std::optional<kit::DNSRuntimePolicy>> storedDNSRuntimePolicy(std::string_view storedYaml) = 0;
  virtual kit::Result<void> saveDNSRuntimePolicy(const kit::DNSRuntimePolicy& policy, std::string_view storedYaml) = 0;
  // The bypass rules the providers read at start (the empty policy when
  // none are saved).
  virtual kit::Result<kit::BypassPolicy> storedBypassPolicy() = 0;
  virtual kit::Result<void> saveBypassPolicy(const kit::BypassPolicy& policy) = 0;
  virtual kit::Result<void> saveDiagnosticLogLevel(kit::DiagnosticLogLevel level) = 0;
};

// The values a preparation captures on the main thread before its
// background half starts; that half reads nothing else.
struct LaunchInputs {
  std::string profileText;        // overrides applied and optimised
  std::string storedProfileText;  // as stored: the key of saved selections
  std::vector<kit::CustomRule> customRules;
  kit::RoutingMode routingMode = kit::RoutingMode::rule;
  kit::BypassPolicy bypassPolicy;
  kit::DNSRuntimePolicy dnsPolicy;
  bool usesPacketTunnel = false;
};

// The key id of the fake-IP cache key in the key store.
inline constexpr std::string_view kFakeIPCacheKeyID = "fake-ip-cache.v1";

// The background half of a connect's preparation: install and download the
// routing resources, then build, check and encode the launch snapshot. The
// first failing step ends it with its error; nothing after it runs.
kit::Result<LaunchPreparation> build_launch_preparation(RuntimeResourceServices& services, const LaunchInputs& inputs,
                                                        const std::function<kit::Date()>& now);

// The error of a custom GEOSITE rule naming a category the database lacks.
kit::Error unknown_geosite_category(std::string_view category);

}  // namespace app

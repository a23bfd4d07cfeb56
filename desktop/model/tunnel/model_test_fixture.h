#pragma once

#include <map>
#include <memory>
#include <optional>

#include "desktop/model/lifecycle/quality_probe_session.h"
#include "desktop/model/provider/json_provider_preferences.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/provider/scripted_provider_connection.h"
#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "desktop/model/runtime/virtual_scheduler.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/core/testing.h"

namespace app::testing {

// Activation that succeeds at once, or waits for the test to release it,
// asking for approval first when told to.
class FakeActivator final : public SystemExtensionActivating {
 public:
  bool asksApproval = false;
  std::optional<OneShot<kit::Result<void>>> hold;
  std::vector<std::string> activated;

  Task<kit::Result<void>> activate(std::string identifier, std::function<void()> onApprovalRequired) override {
    activated.push_back(identifier);
    if (asksApproval) onApprovalRequired();
    if (hold) {
      auto wait = hold->wait();
      co_return co_await wait;
    }
    co_return kit::ok();
  }
};

// Profile tooling that leaves the text alone unless told otherwise, and
// records what it was asked.
class FakeProfileTextCompiler final : public ProfileTextCompiler {
 public:
  std::optional<kit::Error> dialerError;
  std::vector<std::string> remoteRules;
  int optimizerCalls = 0;
  std::vector<kit::CustomRule> optimizedWithRules;
  bool optimizedWithDomesticRouting = false;

  kit::Result<void> validateDialerProxies(const std::string&) override {
    if (dialerError) return *dialerError;
    return kit::ok();
  }
  kit::Result<std::string> applyOverride(const kit::ProfileOverride& override, std::string_view yaml) override {
    std::string out(yaml);
    for (const auto& group : override.customGroups) out += "# group " + group.name + "\n";
    return out;
  }
  std::vector<std::string> remoteRuleLines(std::size_t, std::size_t) override { return remoteRules; }
  kit::Result<std::string> optimizedProfile(std::string_view yaml, const std::vector<kit::CustomRule>& rules,
                                            const std::vector<std::string>& remote, bool domestic) override {
    ++optimizerCalls;
    optimizedWithRules = rules;
    optimizedWithDomesticRouting = domestic;
    return std::string(yaml) + "# optimized " + std::to_string(rules.size()) + " " + std::to_string(remote.size()) +
           "\n";
  }
};

// Stores and resources in memory; a test scripts failures and reads which
// steps ran.
class FakeRuntimeResourceServices final : public RuntimeResourceServices {
 public:
  std::vector<kit::RoutingResourceKind> bundled;
  std::vector<kit::RoutingResourceKind> downloaded;
  kit::RoutingResourceSnapshot resources;
  kit::ProxySelections saved;
  kit::ProxySelections userSaved;
  kit::ProfileConfigurationSummary summary;
  std::vector<std::string> unknownCategories;
  std::optional<kit::Error> failInstall;
  std::optional<kit::Error> failLogLevel;
  std::optional<kit::DiagnosticLogLevel> savedLogLevel;
  std::optional<kit::Error> failRecordSelection;
  kit::Bytes key = kit::Bytes(32, 7);
  int keyLoads = 0;
  std::vector<std::string> selectionKeys;

  kit::Result<std::vector<kit::RoutingResourceKind>> installBundledResources(std::string_view) override {
    if (failInstall) return *failInstall;
    return bundled;
  }
  kit::Result<std::vector<kit::RoutingResourceKind>> downloadRequiredResources(std::string_view, kit::Date) override {
    return downloaded;
  }
  kit::Result<void> prepareRuntimeFiles(std::string_view, kit::Date) override { return kit::ok(); }
  kit::Result<kit::ProxySelections> storedSelections(std::string_view storedYaml) override {
    selectionKeys.emplace_back(storedYaml);
    return saved;
  }
  kit::Result<void> recordSelection(std::string_view storedYaml, std::string_view group,
                                    std::string_view member) override {
    if (failRecordSelection) return *failRecordSelection;
    selectionKeys.emplace_back(storedYaml);
    saved[std::string(group)] = std::string(member);
    return kit::ok();
  }
  kit::Result<kit::ProxySelections> storedUserSelections(std::string_view) override { return userSaved; }
  kit::Result<void> recordUserSelection(std::string_view, std::string_view group, std::string_view member) override {
    userSaved[std::string(group)] = std::string(member);
    return kit::ok();
  }
  kit::Result<kit::ProfileConfigurationSummary> inspect(std::string_view, const std::vector<kit::CustomRule>&) override {
    return summary;
  }
  kit::Result<kit::RoutingResourceSnapshot> launchResourceSnapshot(std::string_view, kit::Date) override {
    return resources;
  }
  kit::Result<std::vector<std::string>> unknownGeoSiteCategories(kit::ByteView,
                                                                 const std::vector<kit::CustomRule>&) override {
    return unknownCategories;
  }
  kit::Result<kit::Bytes> fakeIPCacheKey() override {
    ++keyLoads;
    return key;
  }
  kit::Result<kit::DiagnosticLogLevel> diagnosticLogLevel() override {
    if (failLogLevel) return *failLogLevel;
    return savedLogLevel.value_or(kit::DiagnosticLogLevel::verbose);
  }
  kit::Result<void> saveDiagnosticLogLevel(kit::DiagnosticLogLevel level) override {
    if (failLogLevel) return *failLogLevel;
    savedLogLevel = level;
    return kit::ok();
  }
  // DNS overrides by profile text; a set error fails every read or save.
  std::map<std::string, kit::DNSRuntimePolicy, std::less<>> dnsPolicies;
  std::optional<kit::Error> failDNSPolicies;
  kit::Result<std::optional<kit::DNSRuntimePolicy>> storedDNSRuntimePolicy(std::string_view storedYaml) override {
    if (failDNSPolicies) return *failDNSPolicies;
    auto it = dnsPolicies.find(storedYaml);
    if (it == dnsPolicies.end()) return std::optional<kit::DNSRuntimePolicy>{};
    return std::optional<kit::DNSRuntimePolicy>(it->second);
  }
  kit::Result<void> saveDNSRuntimePolicy(const kit::DNSRuntimePolicy& policy, std::string_view storedYaml) override {
    if (failDNSPolicies) return *failDNSPolicies;
    dnsPolicies.insert_or_assign(std::string(storedYaml), policy);
    return kit::ok();
  }
  // The stored bypass rules; a set error fails reads (and saves).
  kit::BypassPolicy storedBypass;
  std::optional<kit::Error> failBypassLoad;
  std::optional<kit::Error> failBypassSave;
  int bypassLoads = 0;
  int bypassSaves = 0;
  kit::Result<kit::BypassPolicy> storedBypassPolicy() override {
    ++bypassLoads;
    if (failBypassLoad) return *failBypassLoad;
    return storedBypass;
  }
  // The folder of the databases "the application ships"; none by default.
  std::optional<std::filesystem::path> bundledDirectory;
  std::optional<std::filesystem::path> bundledResourceDirectory() const override { return bundledDirectory; }
  kit::Result<void> saveBypassPolicy(const kit::BypassPolicy& policy) override {
    ++bypassSaves;
    if (failBypassSave) return *failBypassSave;
    storedBypass = policy;
    return kit::ok();
  }
};

// A model over a temporary store of provider configurations, one scripted
// provider per kind, in-memory defaults and the virtual clock.
struct ModelFixture {
  kit::testing::TempDir dir;
  kit::testing::CapturedLog log;
  VirtualScheduler scheduler;
  kit::InMemoryDefaults defaults;
  std::shared_ptr<ScriptedProviderConnection> tunSession = std::make_shared<ScriptedProviderConnection>(scheduler);
  std::shared_ptr<ScriptedProviderConnection> transparentSession =
      std::make_shared<ScriptedProviderConnection>(scheduler);
  std::shared_ptr<JsonProviderPreferences> preferences;
  FakeActivator activator;
  std::shared_ptr<FakeProfileTextCompiler> compiler = std::make_shared<FakeProfileTextCompiler>();
  // When set before `make()`, the model (and a library over it) runs this
  // tooling in place of the fake: the application's own.
  std::shared_ptr<ProfileTextCompiler> realCompiler;
  std::shared_ptr<FakeRuntimeResourceServices> resources = std::make_shared<FakeRuntimeResourceServices>();
  // While set, the background half of a preparation waits for the test to
  // complete it (`background_gate->complete(true)`).
  std::optional<OneShot<bool>> background_gate;
  // What the model learns of the network path.
  bool networkSatisfied = true;
  // Where the quality probe goes (never off the machine), and the
  // selection feature the model calls (none: its plain form).
  std::string qualityProbeURL = "http://127.0.0.1:9/generate_204";
  ProxySelectionServices* proxySelection = nullptr;
  // Store work of the model runs on the calling thread unless cleared
  // before `make()` (then on the pool, as in the application).
  bool storesInline = true;
  std::unique_ptr<TunnelManager> model;

  explicit ModelFixture(bool consent = true) {
    qt_app();
    if (consent) (void)kit::PrivacyConsentStore(defaults).accept(TunnelManager::kCurrentPrivacyDisclosureVersion);
    auto sessions = [this](ProviderManagerClass cls, const std::string&) -> std::shared_ptr<ProviderConnection> {
      return cls == ProviderManagerClass::tunnelProvider ? tunSession : transparentSession;
    };
    preferences = JsonProviderPreferences::open(dir.path() / "providers", sessions, scheduler).value();
  }

  // Lets every task of the test end (time limits fire, waits time out), so
  // no coroutine frame outlives the test.
  // Work still on the pool (a quality probe, a store) is let finish and
  // post back first: its answer goes to this scheduler.
  ~ModelFixture() {
    // The polling loop would otherwise run on while the clock is drained
    // below, after the derived fixtures' fakes are gone.
    if (model) model->stopTelemetryPolling();
    // A check resumed by the drain may start its next request (a retry on a
    // fresh session, which the cancel did not reach), so the drain runs
    // until it leaves no pool work behind; the bound only keeps a hung
    // request from hanging the suite.
    for (int i = 0; i < 2400; ++i) {
      QualityProbeSession::shared(false)->cancelRunning();
      scheduler.run_until_idle();
      if (pool_work_in_flight() == 0) break;
      scheduler.wait_for_posted(std::chrono::milliseconds(25));
    }
    scheduler.run_until_idle();
  }

  TunnelManager& make() {
    std::shared_ptr<ProfileTextCompiler> tooling = realCompiler;
    if (!tooling) tooling = compiler;
    TunnelManager::Inputs inputs{scheduler, defaults, preferences, activator, tooling, resources, nullptr};
    inputs.runInBackground = [this](std::function<kit::Result<LaunchPreparation>()> work) {
      return run_background(std::move(work));
    };
    inputs.networkPathSatisfied = [this] { return networkSatisfied; };
    inputs.qualityProbeURL = qualityProbeURL;
    inputs.proxySelection = proxySelection;
    inputs.runsStoreWorkInline = storesInline;
    model = std::make_unique<TunnelManager>(std::move(inputs));
    model->setActiveProfile(kit::ActiveProfile{"Test", "mode: rule\n", kit::date_from_unix_ms(1'700'000'000'000),
                                               std::nullopt, std::nullopt, std::nullopt});
    return *model;
  }

  Task<kit::Result<LaunchPreparation>> run_background(std::function<kit::Result<LaunchPreparation>()> work) {
    if (background_gate) {
      auto wait = background_gate->wait();
      co_await wait;
    }
    co_return work();
  }

  // Runs a model task to its end on the virtual clock.
  template <typename T>
  void run(Task<T> task) {
    std::move(task).detach();
    scheduler.run_until_idle();
  }

  ScriptedProviderConnection& session(kit::NetworkEngineMode engine) {
    return engine == kit::NetworkEngineMode::tun ? *tunSession : *transparentSession;
  }

  // Prepares the model and brings its provider up.
  void connect() {
    if (!model) make();
    run(model->prepare());
    auto& s = session(model->networkEngineMode());
    (void)s.startTunnel({}, std::nullopt);
    scheduler.run_until_idle();
  }

  // A saved configuration written by hand.
  void save_configuration(ProviderManagerClass cls, std::optional<std::string> bundle, bool tunnelProtocol = true) {
    auto manager = preferences->makeManager(cls);
    manager->protocolConfiguration = ProviderProtocol{tunnelProtocol, std::move(bundle), "somewhere", std::nullopt};
    manager->isEnabled = true;
    run(manager->saveToPreferences());
  }
};

}  // namespace app::testing

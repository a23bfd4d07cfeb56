/*
 * Runs the model's network setup against a fake extension registry and checks which step each
 * engine ends in, what is stored and which registry requests go out. Each test fills a script per
 * extension identifier, builds the model with makeWithSetup, then drives setup, refresh or finish
 * through the fixture. The registry callback looks the script up when a request is submitted, so a
 * script changed between two runs shapes the next one. Step states are read by position: index 0
 * is the transparent engine, index 1 is tun.
 */
#include <gtest/gtest.h>

#include <map>

#include "desktop/model/activation/fake_extension_registry.h"
#include "desktop/model/tunnel/model_test_fixture.h"
#include "desktop/model/tunnel/network_setup_gate.h"

namespace app {
namespace {

using Engine = kit::NetworkEngineMode;
using Step = NetworkSetupStepState;
using StepKind = Step::Kind;

// What the registry answers for one provider.
struct Script {
  std::vector<ExtensionInstallation> installed;
  // False leaves a properties request without any answer, so only the caller's own time limit can
  // end its wait.
  bool answersProperties = true;
  // Approval is asked for ahead of the final answer, not in place of it: the same request still
  // fails or finishes.
  bool asksApproval = false;
  // When set, the activation fails with this and `result` is not used.
  std::optional<RegistryError> error;
  // Handed to finish() when there is no error. With 0 the run goes on to the configuration; with 1
  // the step ends as restartRequired.
  int result = 0;
};

// Saves of one kind are refused the way a declined prompt is.
class DenyingPreferences final : public ProviderPreferences {
 public:
  DenyingPreferences(std::shared_ptr<ProviderPreferences> inner, ProviderManagerClass denied,
                     std::function<std::shared_ptr<ProviderConnection>(ProviderManagerClass)> sessions)
      : inner_(std::move(inner)), denied_(denied), sessions_(std::move(sessions)) {}
  Task<kit::Result<std::vector<std::shared_ptr<ProviderManager>>>> loadAll(ProviderManagerClass cls) override {
    co_return co_await inner_->loadAll(cls);
  }
  std::shared_ptr<ProviderManager> makeManager(ProviderManagerClass cls) override {
    // The identifier comes from a manager of the inner store, but the new manager is given this
    // object as its store, which is how its saves meet the refusal below. shared_from_this()
    // requires that a shared_ptr already owns this object, hence the make_shared in the test.
    return std::make_shared<ProviderManager>(cls, inner_->makeManager(cls)->identifier(), shared_from_this(),
                                             sessions_(cls));
  }
  Task<kit::Result<void>> save(ProviderManager& m) override {
    // The refusal comes before the inner store is called, so a denied save leaves nothing behind
    // there. The other class passes through.
    if (m.managerClass() == denied_)
      co_return kit::make_error("configurationPermissionDenied", "The configuration was not allowed.");
    co_return co_await inner_->save(m);
  }
  Task<kit::Result<void>> load(ProviderManager& m) override { co_return co_await inner_->load(m); }
  Task<kit::Result<void>> remove(ProviderManager& m) override { co_return co_await inner_->remove(m); }

 private:
  std::shared_ptr<ProviderPreferences> inner_;
  ProviderManagerClass denied_;
  std::function<std::shared_ptr<ProviderConnection>(ProviderManagerClass)> sessions_;
};

struct SetupFixture : testing::ModelFixture {
  FakeExtensionRegistry registry;
  std::map<std::string, Script> scripts;
  const std::string transparentId = std::string(bundle_identifier(Engine::transparent));
  const std::string tunId = std::string(bundle_identifier(Engine::tun));

  explicit SetupFixture(bool consent = true) : ModelFixture(consent) {
    // The callback keeps a pointer to this fixture, so the fixture must stay at the address where
    // it was built for as long as the registry is used.
    registry.onSubmit = [this](FakeExtensionRegistry&, const std::shared_ptr<ExtensionRequest>& r) {
      // An identifier no test has scripted gets a default Script here: its properties answer is an
      // empty list and its activation finishes with 0.
      const auto& s = scripts[r->identifier];
      if (r->kind == ExtensionRequest::Kind::properties) {
        // Properties requests end in this branch, so `asksApproval`, `error` and `result` shape
        // only the other kinds of request.
        if (s.answersProperties) FakeExtensionRegistry::answerProperties(r, s.installed);
        return;
      }
      // The final answer follows within the same submit, so the waiting state is brief. A test
      // that wants to see it has to record the change signals, as the first one does for tun.
      if (s.asksApproval) FakeExtensionRegistry::askApproval(r);
      if (s.error) {
        FakeExtensionRegistry::fail(r, *s.error);
      } else {
        FakeExtensionRegistry::finish(r, s.result);
      }
    };
  }

  // Builds the model with the setup gate and the fake registry wired in; without a store it uses
  // the fixture's own preferences. Settings a test wants present at construction must be written
  // before this call. The returned reference belongs to `model` and ends when another model
  // replaces it.
  TunnelManager& makeWithSetup(std::shared_ptr<ProviderPreferences> store = nullptr) {
    TunnelManager::Inputs inputs{scheduler,
                                 defaults,
                                 store ? store : preferences,
                                 activator,
                                 nullptr,
                                 nullptr,
                                 networkSetupGate(defaults),
                                 &registry,
                                 [](const std::string& id) { return std::optional(ExtensionVersion{id, "42", "1.4"}); },
                                 [](const std::string&) { return std::optional<std::string>("42"); }};
    model = std::make_unique<TunnelManager>(std::move(inputs));
    return *model;
  }

  // Reports "42" and "1.4", the same values the lookups in makeWithSetup give, so a version
  // difference plays no part in these tests. `installed(id, false, true)` describes an extension
  // that is present, disabled and waiting for the user.
  static ExtensionInstallation installed(const std::string& id, bool enabled = true, bool waiting = false) {
    return ExtensionInstallation{id, "42", "1.4", enabled, waiting, false};
  }
};

TEST(NetworkSetup, OneEngineFailsTheOtherAsksApprovalAndSetupFinishesWithTheReadyOne) {
  SetupFixture f(/*consent=*/false);
  (void)f.defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("transparent"));
  // The stored engine is transparent, the one scripted to fail. Ending up on tun can therefore
  // only come from finishNetworkSetup choosing it.
  auto& m = f.makeWithSetup();
  EXPECT_TRUE(m.isNetworkSetupRequired());  // a new user
  (void)kit::PrivacyConsentStore(f.defaults).accept(TunnelManager::kCurrentPrivacyDisclosureVersion);

  f.scripts[f.transparentId].error = RegistryError::of(RegistryErrorCode::validationFailed);
  f.scripts[f.tunId].asksApproval = true;
  std::vector<StepKind> tunSeen;
  // The signal can fire while tun's kind stays the same, so repeats in a row are folded and
  // tunSeen holds only the transitions.
  QObject::connect(&m, &TunnelManager::networkSetupChanged, [&] {
    auto kind = m.networkSetupStepStates()[1].kind;
    if (tunSeen.empty() || tunSeen.back() != kind) tunSeen.push_back(kind);
  });
  f.run(m.runNetworkSetup());

  EXPECT_TRUE(f.log.contains("stage=networkSetup run engines=transparent,tun"));
  EXPECT_TRUE(f.log.contains("stage=networkSetup extension failed engine=transparent"));
  auto states = m.networkSetupStepStates();
  EXPECT_EQ(states[0].kind, StepKind::failed);
  // rfind with start position 0 can match only at the very beginning, which makes this a test of
  // the message's prefix.
  EXPECT_EQ(states[0].message.rfind("This copy of Corvane is damaged", 0), 0u);
  // Not retryable is what takes this engine out of the later run; the superseded request in the
  // refresh test is the retryable counterpart.
  EXPECT_FALSE(states[0].retryable);
  EXPECT_EQ(states[1], Step::of(StepKind::ready));
  EXPECT_EQ(tunSeen, (std::vector<StepKind>{StepKind::checking, StepKind::installing, StepKind::awaitingApproval, StepKind::configuring,
                                        StepKind::ready}));
  EXPECT_FALSE(m.isRunningNetworkSetup());
  // Only tun's configuration exists; it is saved disabled.
  auto saved = std::make_shared<std::optional<kit::Result<std::shared_ptr<ProviderManager>>>>();
  // The lambda captures nothing and takes its inputs as parameters, which a coroutine keeps in its
  // own frame, whereas captures stay in the lambda object.
  f.run([](TunnelManager& m, auto saved) -> Task<void> {
    *saved = co_await m.queryManagers(Engine::tun);
  }(m, saved));
  // The stars pass through the shared pointer, the optional and the result; what is left is the
  // manager pointer, which must not be null.
  ASSERT_TRUE(*saved && (*saved)->ok() && ***saved);
  EXPECT_FALSE((***saved)->isEnabled);

  // The retry-blocked engine is left out of later runs.
  f.run(m.runNetworkSetup());
  EXPECT_TRUE(f.log.contains("stage=networkSetup run engines="));
  // Both activations belong to the first run, one per engine. The second run adds none:
  // transparent is blocked and tun is already ready.
  EXPECT_EQ(f.registry.count(ExtensionRequest::Kind::activation), 2u);

  f.run(m.finishNetworkSetup());
  // The choice must show both in the running model and in the stored setting, or the next start
  // would return to the failed engine.
  EXPECT_EQ(m.networkEngineMode(), Engine::tun);
  EXPECT_EQ(f.defaults.text(TunnelManager::kNetworkEngineModeKey).value(), std::optional<std::string>("tun"));
  EXPECT_FALSE(m.isNetworkSetupRequired());
  EXPECT_EQ(f.defaults.boolean(kNetworkSetupCompletedKey).value(), std::optional<bool>(true));
  EXPECT_TRUE(f.log.contains("stage=networkSetup finished firstRun=1"));
  EXPECT_TRUE(m.manager());  // prepared afresh with the chosen engine
}

TEST(NetworkSetup, ADeclinedConfigurationAndARestartAnswer) {
  SetupFixture f;
  auto sessions = [&f](ProviderManagerClass cls) -> std::shared_ptr<ProviderConnection> {
    return cls == ProviderManagerClass::tunnelProvider ? f.tunSession : f.transparentSession;
  };
  auto denying = std::make_shared<DenyingPreferences>(f.preferences, ProviderManagerClass::tunnelProvider, sessions);
  auto& m = f.makeWithSetup(denying);
  EXPECT_FALSE(m.isNetworkSetupRequired());  // accepted before setup existed
  EXPECT_TRUE(f.log.contains("stage=networkSetup gate required=0 existing=1"));
  f.scripts[f.transparentId].result = 1;
  f.run(m.runNetworkSetup());
  auto states = m.networkSetupStepStates();
  EXPECT_EQ(states[0], Step::of(StepKind::restartRequired));
  // Unlike the damaged extension in the first test, a declined prompt leaves the step retryable,
  // because the user can answer differently next time.
  EXPECT_EQ(states[1], Step::failure("Permission to add the configuration was not given. Choose Retry, then Allow in "
                                     "the dialog.",
                                     true));
  EXPECT_TRUE(f.log.contains("stage=networkSetup configuration failed engine=tun denied=1"));

  // Asking again (the page's action for a provider awaiting approval) is
  // a new run of the setup, which raises the prompts anew.
  const auto activations = f.registry.count(ExtensionRequest::Kind::activation);
  f.run(m.openNetworkExtensionSettings());
  EXPECT_TRUE(f.log.contains("stage=networkSetup askAgain running=0"));
  EXPECT_GT(f.registry.count(ExtensionRequest::Kind::activation), activations);
  EXPECT_FALSE(m.isRunningNetworkSetup());

  // Nothing is ready: finishing changes nothing.
  (void)f.defaults.set(kNetworkSetupCompletedKey, false);
  f.run(m.finishNetworkSetup());
  // Step 0 waits for a restart and step 1 has failed, so there is no engine to finish with. The
  // false written just before must be read back as it was.
  EXPECT_EQ(f.defaults.boolean(kNetworkSetupCompletedKey).value(), std::optional<bool>(false));
  EXPECT_FALSE(f.log.contains("stage=networkSetup finished"));
}

TEST(NetworkSetup, RefreshMapsEachProbeAndLeavesStepsItDoesNotOwn) {
  SetupFixture f;
  auto& m = f.makeWithSetup();
  // Transparent installed and enabled but without a configuration; tun
  // waiting for approval.
  f.scripts[f.transparentId].installed = {SetupFixture::installed(f.transparentId)};
  f.scripts[f.tunId].installed = {SetupFixture::installed(f.tunId, false, true)};
  f.run(m.refreshNetworkSetupStates());
  // An enabled extension alone is not enough for ready: transparent stays at needsSetup until its
  // configuration is saved below.
  EXPECT_EQ(m.networkSetupStepStates(), (std::vector<Step>{Step::of(StepKind::needsSetup), Step::of(StepKind::awaitingApproval)}));

  f.save_configuration(ProviderManagerClass::transparentProxy, f.transparentId);
  f.scripts[f.tunId].answersProperties = false;  // silent: the 3-second limit decides
  const auto before = f.scheduler.now();
  f.run(m.refreshNetworkSetupStates());
  // tun's script still lists an installation waiting for approval, but it is never delivered. The
  // silent probe turns the step from awaitingApproval into needsSetup.
  EXPECT_EQ(m.networkSetupStepStates(), (std::vector<Step>{Step::of(StepKind::ready), Step::of(StepKind::needsSetup)}));
  EXPECT_GE(f.scheduler.now() - before, std::chrono::seconds(3));

  // A failed step holds its message through a refresh.
  f.scripts[f.tunId] = Script{};
  // The fresh Script above restores the properties answer and drops the waiting installation, so
  // this error alone decides how tun ends.
  f.scripts[f.tunId].error = RegistryError::of(RegistryErrorCode::requestSuperseded);
  f.run(m.runNetworkSetup());
  const auto failed = m.networkSetupStepStates()[1];
  ASSERT_EQ(failed.kind, StepKind::failed);
  EXPECT_TRUE(failed.retryable);
  const auto probes = f.registry.count(ExtensionRequest::Kind::properties);
  f.run(m.refreshNetworkSetupStates());
  EXPECT_EQ(m.networkSetupStepStates()[1], failed);
  EXPECT_EQ(f.registry.count(ExtensionRequest::Kind::properties), probes + 1);  // transparent only
}

}  // namespace
}  // namespace app

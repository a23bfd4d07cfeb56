#pragma once

#include <memory>
#include <optional>

#include "desktop/model/provider/json_provider_preferences.h"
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
  ~ModelFixture() { scheduler.run_until_idle(); }

  TunnelManager& make() {
    TunnelManager::Inputs inputs{scheduler, defaults, preferences, activator,
                                 [](kit::RoutingMode) -> Task<kit::Result<kit::Bytes>> {
                                   co_return kit::to_bytes("launch-snapshot");
                                 },
                                 nullptr};
    model = std::make_unique<TunnelManager>(std::move(inputs));
    return *model;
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

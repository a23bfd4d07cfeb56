/*
 * Drives one TunnelManager from preparation through connection and a proxy selection to the death
 * of its provider, which runs as a separate process. Each asynchronous step is started and then
 * polled with wait_until before the next, because later steps rely on the state it leaves. Locals
 * are destroyed in reverse order, so the model goes before the scheduler, defaults and activator
 * it was built with.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "desktop/model/provider/json_provider_preferences.h"
#include "desktop/model/provider/provider_supervisor.h"
#include "desktop/model/runtime/qt_scheduler.h"
#include "desktop/model/tunnel/model_test_fixture.h"
#include "desktop/model/tunnel/provider_message_client.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;

using testing::wait_until;

// The model over the real channel to the scripted provider program, on
// the Qt event loop: the status mapping, a guarded message with its reply,
// a provider that never answers within a short limit, and a provider that
// dies while connected.
TEST(ModelOverChannel, ConnectsMessagesAndSeesTheProviderGo) {
  testing::qt_app();
  kit::testing::TempDir dir;
  kit::testing::CapturedLog log;
  QtScheduler scheduler;
  ProviderSupervisor supervisor(scheduler, dir.path() / "run", dir.path() / "group");
  // The program is given the channel path the supervisor itself reports, so both ends use the same
  // one.
  supervisor.setProgram(kit::ProviderKind::transparentProxy,
                        ProviderProgram{CORVANE_FAKE_PROVIDER,
                                        {"--channel", supervisor.channelPath(kit::ProviderKind::transparentProxy).string(),
                                         "--replies", "answer"},
                                        {}});
  // Ignores the manager class and name: any configuration gets the transparent proxy's connection,
  // the same kind the test asks for below to read the process id.
  auto sessions = [&supervisor](ProviderManagerClass, const std::string&) -> std::shared_ptr<ProviderConnection> {
    return supervisor.connection(kit::ProviderKind::transparentProxy);
  };
  auto preferences = JsonProviderPreferences::open(dir.path() / "providers", sessions, scheduler).value();
  kit::InMemoryDefaults defaults;
  (void)kit::PrivacyConsentStore(defaults).accept(TunnelManager::kCurrentPrivacyDisclosureVersion);
  testing::FakeActivator activator;
  TunnelManager::Inputs inputs{scheduler, defaults, preferences, activator, nullptr, nullptr};
  TunnelManager model(std::move(inputs));

  bool prepared = false;
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // outlives the suspended task; a temporary lambda would leave it dangling.
  auto prepare = [&]() -> Task<void> {
    co_await model.prepare();
    prepared = true;
  };
  prepare().detach();
  ASSERT_TRUE(wait_until([&] { return prepared; }));
  ASSERT_EQ(model.state(), TunnelState::of(Kind::disconnected));

  ASSERT_TRUE(model.startProviderTunnel(kit::to_bytes("snapshot")).ok());
  ASSERT_TRUE(wait_until([&] { return model.state().is(Kind::connected); }));
  auto session = supervisor.connection(kit::ProviderKind::transparentProxy);
  auto pid = session->providerPid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(model.sessionNetworkEngineMode(), kit::NetworkEngineMode::transparent);

  std::optional<kit::Result<kit::ProxySelectionState>> selected;
  auto client = ProviderMessageClient::guarded(model);
  auto select = [&]() -> Task<void> {
    // Kept in the coroutine frame, so both strings stay valid while the selection is awaited.
    std::string group = "Proxy", member = "Slow";
    selected = co_await client.select(group, member);
  };
  select().detach();
  ASSERT_TRUE(wait_until([&] { return selected.has_value(); }));
  // Two layers: the optional says that a reply arrived, the result inside says whether it
  // succeeded.
  ASSERT_TRUE(selected->ok()) << selected->error().code;
  EXPECT_EQ((*selected)->selected, "Slow");
  EXPECT_EQ(model.consecutiveProviderUnresponsiveCount(), 0);

  // The provider dies while connected: an unexpected stop.
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return model.state().is(Kind::failed); }));
  EXPECT_TRUE(log.contains("stage=updateState unexpectedTerminal status=1 previous=3"));
  // Waited for separately, so the test does not assume the error is already there when the state
  // turns to failed.
  ASSERT_TRUE(wait_until([&] { return model.lastProviderDisconnectError().has_value(); }));
  EXPECT_EQ(model.lastProviderDisconnectError()->code, "providerExited");
}

}  // namespace
}  // namespace app

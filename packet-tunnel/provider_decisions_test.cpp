// The provider's own decisions, over the fake engine: a tunnel whose engine
// ends by itself goes down with that error, a reload whose new engine does
// not start ends the tunnel, and a previous engine that does not hand over
// makes the start fail and schedules the relaunch.
#include <gtest/gtest.h>

#include <future>

#include "kit/codecs/diagnostic_log.h"
#include "kit/codecs/provider_configuration.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_payload.h"
#include "kit/core/testing.h"
#include "packet-tunnel/provider_host.h"
#include "packet-tunnel/testing/captured_log.h"
#include "packet-tunnel/testing/fake_engine.h"
#include "packet-tunnel/testing/memory_packet_flow.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using Request = kit::ProxySelectionProviderRequest;
using Response = kit::ProxySelectionProviderResponse;

// Wires a ProviderHost to the static fake engine, with a clock the test advances by hand. Member
// and teardown order matter, because the gate and the host's environment refer back into this
// struct.
struct FakeHost {
  kit::testing::TempRoot root;
  std::shared_ptr<kit::ManualScheduler> clock = std::make_shared<kit::ManualScheduler>();
  std::optional<int> exit_status;
  // Reads clock, so clock must stay declared above it. The exit action stores its status, so a
  // test that reaches the relaunch sees a value and the test process goes on.
  EngineLifecycleGate gate{EngineLifecycleGate::Actions{[] { FakeEngine::interface().shutdown(); },
                                                        [] { return std::int64_t{0}; },
                                                        [this](int status) { exit_status = status; }, clock}};
  std::shared_ptr<RecordingSettingsApplier> settings = std::make_shared<RecordingSettingsApplier>();
  std::unique_ptr<ProviderHost> host;

  // The default leaves ample time for admission; the handoff test passes 50ms so that waiting
  // behind a stuck generation fails quickly.
  explicit FakeHost(std::chrono::milliseconds admission = 15s) {
    // The fake engine's flags and counters are static and outlive a test, so they are cleared
    // first and ready is set afterwards.
    FakeEngine::clear();
    FakeEngine::ready = true;
    ProviderEnvironment env;
    env.flow = std::make_shared<testing::MemoryPacketFlow>();
    env.settings = settings;
    env.bridge.engine = FakeEngine::interface();
    env.bridge.gate = &gate;
    env.bridge.applicationGroup = [this]() -> kit::Result<kit::AppGroupRoot> { return root.root; };
    env.bridge.admissionTimeout = admission;
    host = std::make_unique<ProviderHost>(std::move(env));
  }
  ~FakeHost() {
    // The host goes first, while the gate and the engine its stop may use still exist. The engine
    // is ended before the waits, since one that ignored its stop could keep them from finishing.
    host.reset();
    FakeEngine::crash(std::string());  // a stuck engine of a test ends here
    gate.wait_for_joins();
    FakeEngine::wait_running(false);
  }
  void start() {
    kit::ProviderLaunchSnapshot s;
    s.profileText = "rules: []\n";
    s.fakeIPCacheKey = kit::Bytes(32, 3);
    host->start({kit::ProviderLaunchSnapshotCodec::startOptions(s), kit::TunnelProviderConfigurationCodec::encode({})});
  }
  std::optional<kit::Error> wait_error() {
    // The polling is bounded: if no error appears, the empty optional fails the caller's ASSERT
    // instead of hanging the test.
    for (int i = 0; i < 100000 && !host->lastDisconnectError(); ++i) std::this_thread::yield();
    return host->lastDisconnectError();
  }
};

// Once connected, the start completion no longer acts, so the crash reaches the host through the
// cancelTunnel hook. That hook ends the tunnel on a thread of its own, which is why status and
// error are waited for.
TEST(ProviderDecisions, AnEngineEndingWhileConnectedTakesTheTunnelDown) {
  testing::CapturedLog log;
  FakeHost h;
  h.start();
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::connected, 10s));
  FakeEngine::crash("Error: the engine fell over");
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::disconnected, 10s));
  auto error = h.wait_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "engineFailed");
  EXPECT_EQ(error->description, "The protocol engine failed: Error: the engine fell over");
  EXPECT_TRUE(log.contains("stage=engine stoppedUnexpectedly"));
  // end_tunnel applies empty settings before it sets disconnected, so the last entry can be read
  // here without another wait.
  EXPECT_FALSE(h.settings->applied().back().has_value());
}

TEST(ProviderDecisions, AReloadWhoseEngineDoesNotStartEndsTheTunnel) {
  testing::CapturedLog log;
  FakeHost h;
  h.start();
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::connected, 10s));
  // Set after connected, because the first start has to install its engine normally.
  FakeEngine::install_ok = false;
  kit::ReloadProfilePayload payload;
  payload.profileText = "rules: []\n";
  std::promise<std::optional<kit::Bytes>> answer;
  h.host->message(kit::ProxySelectionProviderMessageCodec::encode(
                      Request{Request::ReloadProfile{kit::ReloadProfilePayloadCodec::encode(payload)}}),
                  [&](std::optional<kit::Bytes> bytes) { answer.set_value(std::move(bytes)); });
  auto reply = answer.get_future().get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*kit::ProxySelectionProviderMessageCodec::decodeResponse(*reply),
            Response::failure(kit::ProxySelectionProviderFailure::internalFailure));
  // The sender is told just internalFailure, while the cause, bridgeInstallationFailed, shows up
  // as the tunnel's disconnect error.
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::disconnected, 10s));
  auto error = h.wait_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "bridgeInstallationFailed");
  EXPECT_TRUE(log.contains("stage=handleReloadProfile newCoreStartException"));
}

TEST(ProviderDecisions, APreviousEngineThatDoesNotHandOverSchedulesTheRelaunch) {
  testing::CapturedLog log;
  FakeHost h(50ms);
  // A generation stuck stopping: admitted, its engine attached, a stop
  // accepted, and the engine never returns.
  auto stuck = h.gate.admit(1s);
  auto engine = CompletionGroup::make();
  // No leave() follows until the end of the test, so generation 1 still counts as running while
  // the new start waits its 50ms for admission.
  engine->enter();
  h.gate.attachCompletion(engine, stuck.generation);
  ASSERT_TRUE(h.gate.requestStop(stuck.generation));
  h.start();
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::disconnected, 10s));
  auto error = h.wait_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "engineHandoffTimedOut");
  EXPECT_TRUE(log.contains("stage=startCore failed reason=engineHandoffTimedOut stuckGeneration=1"));
  EXPECT_EQ(FakeEngine::installs.load(), 0);
  // The relaunch is due 1000ms later on the manual clock: after 999ms no exit has been asked for,
  // and one more millisecond brings exit status 0.
  h.clock->advance(999ms);
  EXPECT_FALSE(h.exit_status);
  h.clock->advance(1ms);
  EXPECT_EQ(h.exit_status, 0);
  // Balances the enter() above before the destructor waits for the gate's joins.
  engine->leave();
}

// The level the application sends changes what the running provider
// records from that moment on, without a restart.
TEST(ProviderDecisions, TheApplicationsLogLevelAppliesToTheRunningProviderAtOnce) {
  FakeHost h;
  auto center = std::make_shared<kit::DiagnosticLogCenter>(h.root.root, "tunnel", kit::DiagnosticLogLevel::standard);
  // Clears the process-wide center on the way out, also when an ASSERT returns early. Being
  // declared after h, it is destroyed before the host and its temporary root.
  struct Current {
    explicit Current(std::shared_ptr<kit::DiagnosticLogCenter> c) { kit::DiagnosticLogCenter::set_current(std::move(c)); }
    ~Current() { kit::DiagnosticLogCenter::set_current(nullptr); }
  } current(center);
  h.start();
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::connected, 10s));
  auto send = [&](kit::DiagnosticLogLevel level) {
    std::promise<std::optional<kit::Bytes>> answer;
    h.host->message(kit::ProxySelectionProviderMessageCodec::encode(Request{Request::SetDiagnosticLogLevel{level}}),
                    [&](std::optional<kit::Bytes> bytes) { answer.set_value(std::move(bytes)); });
    auto reply = answer.get_future().get();
    // ASSERT needs a function returning void, so a missing reply is noted with EXPECT and passed
    // on as nullopt.
    EXPECT_TRUE(reply);
    return reply ? std::optional<Response>(kit::ProxySelectionProviderMessageCodec::decodeResponse(*reply).value())
                 : std::nullopt;
  };
  const auto detail = kit::DiagnosticLog::log("tunnelRuntime");
  // The engine follows too: information at the standard level, detail
  // once verbose, nothing when off; its lines land in the same log.
  EXPECT_EQ(FakeEngine::host_log_level.load(), 2);
  detail.verbose([] { return std::string("detail at standard"); });
  FakeEngine::write_log(2, "engine information at standard");
  FakeEngine::write_log(1, "engine detail at standard");
  EXPECT_EQ(send(kit::DiagnosticLogLevel::verbose), std::optional<Response>(Response{Response::LogLevelApplied{}}));
  EXPECT_EQ(center->level(), kit::DiagnosticLogLevel::verbose);
  EXPECT_EQ(FakeEngine::host_log_level.load(), 1);
  detail.verbose([] { return std::string("detail at verbose"); });
  FakeEngine::write_log(1, "engine detail at verbose");
  EXPECT_EQ(send(kit::DiagnosticLogLevel::off), std::optional<Response>(Response{Response::LogLevelApplied{}}));
  EXPECT_EQ(FakeEngine::host_log_level.load(), 5);
  detail.aggregate([] { return std::string("summary while off"); });
  FakeEngine::write_log(4, "engine error while off");
  const auto recorded = kit::to_string(center->recentLogData(64 * 1024).value());
  EXPECT_NE(recorded.find("detail at verbose"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("detail at standard"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("summary while off"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("I engine: skarn::test: engine information at standard"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("engine detail at verbose"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("engine detail at standard"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("engine error while off"), std::string::npos) << recorded;
}

}  // namespace
}  // namespace corvane::tunnel

// The provider with the real engine behind an in-memory packet flow and a
// recording settings applier: the host plays the system.
#include "packet-tunnel/provider_host.h"

#include <gtest/gtest.h>

#include <future>

#include "kit/codecs/provider_configuration.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_payload.h"
#include "kit/core/testing.h"
#include "packet-tunnel/testing/captured_log.h"
#include "packet-tunnel/testing/memory_packet_flow.h"
#include "packet-tunnel/testing/syn_probe.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using Request = kit::ProxySelectionProviderRequest;
using Response = kit::ProxySelectionProviderResponse;
using Failure = kit::ProxySelectionProviderFailure;

// One catch-all rule sends the traffic out directly, so the tests need no proxy server.
constexpr const char* kProfile = "rules:\n  - MATCH,DIRECT\n";

// Runs the real gate and engine and replaces just the edges: packets and settings stay in memory,
// and a relaunch neither waits on real time nor exits the process.
struct Harness {
  kit::testing::TempRoot root;
  std::shared_ptr<kit::ManualScheduler> relaunch_clock = std::make_shared<kit::ManualScheduler>();
  std::optional<int> exit_status;
  // Built by a lambda called on the spot, so that the real actions can be taken whole and two of
  // them replaced. relaunch_clock is read here and must stay declared above the gate.
  EngineLifecycleGate gate{[this] {
    auto a = EngineLifecycleGate::real_actions();
    a.exitProcess = [this](int status) { exit_status = status; };
    a.delays = relaunch_clock;
    return a;
  }()};
  std::shared_ptr<testing::MemoryPacketFlow> flow = std::make_shared<testing::MemoryPacketFlow>();
  std::shared_ptr<RecordingSettingsApplier> settings = std::make_shared<RecordingSettingsApplier>();
  std::unique_ptr<ProviderHost> host;

  Harness() {
    ProviderEnvironment env;
    env.flow = flow;
    env.settings = settings;
    env.bridge.gate = &gate;
    env.bridge.applicationGroup = [this]() -> kit::Result<kit::AppGroupRoot> { return root.root; };
    host = std::make_unique<ProviderHost>(std::move(env));
  }
  ~Harness() {
    // The host stops its tunnel first; engine workers still returning after that stop are then
    // joined before the gate is destroyed.
    host.reset();
    gate.wait_for_joins();
  }

  static kit::ChannelStart start_request(bool ipv6 = false) {
    kit::ProviderLaunchSnapshot s;
    s.profileText = kProfile;
    s.fakeIPCacheKey = kit::Bytes(32, 0x5A);
    kit::TunnelProviderConfiguration configuration;
    configuration.ipv6Enabled = ipv6;
    return {kit::ProviderLaunchSnapshotCodec::startOptions(s), kit::TunnelProviderConfigurationCodec::encode(configuration)};
  }

  // One message and its answer (none when the provider gave no bytes).
  std::optional<Response> ask(const kit::Bytes& bytes) {
    std::promise<std::optional<kit::Bytes>> answer;
    host->message(bytes, [&](std::optional<kit::Bytes> reply) { answer.set_value(std::move(reply)); });
    // The future may be taken after the call: an answer given synchronously is already stored in
    // the promise.
    auto f = answer.get_future();
    // An empty result stands for three cases: no answer within 30s, an answer without bytes, and
    // bytes that do not decode.
    if (f.wait_for(30s) != std::future_status::ready) return std::nullopt;
    auto reply = f.get();
    if (!reply) return std::nullopt;
    auto decoded = kit::ProxySelectionProviderMessageCodec::decodeResponse(*reply);
    if (!decoded.ok()) return std::nullopt;
    return *decoded;
  }
  std::optional<Response> ask(const Request& request) { return ask(kit::ProxySelectionProviderMessageCodec::encode(request)); }
};

// A missing text gives lines.size(), which compares as later than every real index, so callers
// check the bound before they trust an order.
std::size_t position(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return lines.size();
}

// One long session in which later steps depend on earlier ones: generations run 1 for the start, 2
// for the reload and 3 for the restart, and the applied settings grow from one entry to two before
// the stop adds an empty one.
TEST(ProviderHost, StartMessagesReloadAndStop) {
  testing::CapturedLog log;
  Harness h;
  h.host->start(Harness::start_request());
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::connected, 30s)) << h.host->lastDisconnectError().value_or(kit::Error{}).description;
  EXPECT_TRUE(h.host->status().connectedDate.has_value());

  // The settings the system was asked for.
  auto applied = h.settings->applied();
  ASSERT_EQ(applied.size(), 1u);
  ASSERT_TRUE(applied[0]);
  EXPECT_EQ(applied[0]->ipv4.addresses, std::vector<std::string>{"198.18.0.1"});
  EXPECT_EQ(applied[0]->ipv4.subnetMasks, std::vector<std::string>{"255.255.0.0"});
  EXPECT_EQ(applied[0]->mtu, 1500u);
  EXPECT_FALSE(applied[0]->ipv6.has_value());

  // A SYN from the system comes back as a SYN-ACK.
  {
    testing::SynProbe probe;
    // The 1000 given to syn() is the number is_syn_ack() looks for, so the answer is matched to
    // this probe and not to some other written packet.
    h.flow->inject(probe.syn(40000, 1000));
    ASSERT_TRUE(h.flow->wait_written([](const auto& written) {
      for (const auto& p : written)
        if (testing::SynProbe::is_syn_ack(p, 1000)) return true;
      return false;
    }));
    auto written = h.flow->written();
    auto protocols = h.flow->protocols();
    for (std::size_t i = 0; i < written.size(); ++i)
      if (testing::SynProbe::is_syn_ack(written[i], 1000)) EXPECT_EQ(protocols[i], kProtocolIPv4);
  }

  // Messages and their answers.
  auto selected = h.ask(Request{Request::Select{"GLOBAL", "DIRECT"}});
  ASSERT_TRUE(selected);
  auto* state = std::get_if<Response::SelectionState>(&selected->kind);
  // get_if gives null for any other kind of response, so the test has to stop here before it
  // dereferences state.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state.selected, "DIRECT");
  // These refusals have different causes and codes, and the diagnostics below are checked against
  // them: one rejected and one invalidRequest. Another refused request added here could change
  // those totals.
  EXPECT_EQ(h.ask(Request{Request::Telemetry{0}}), Response::failure(Failure::rejected));
  EXPECT_EQ(h.ask(Request{Request::Snapshot{"NoSuchGroup"}}), Response::failure(Failure::unavailable));
  EXPECT_EQ(h.ask(Request{Request::Select{"GLOBAL", ""}}), Response::failure(Failure::invalidRequest));
  EXPECT_EQ(h.ask(kit::to_bytes("not a request")), Response::failure(Failure::invalidRequest));
  auto telemetry = h.ask(Request{Request::Telemetry{16}});
  ASSERT_TRUE(telemetry);
  EXPECT_TRUE(std::holds_alternative<Response::Telemetry>(telemetry->kind));
  h.host->message(kit::ProxySelectionProviderMessageCodec::encode(Request{Request::ResetNetwork{}}), nullptr);
  auto diagnostics = h.ask(Request{Request::Diagnostics{}});
  ASSERT_TRUE(diagnostics);
  auto* d = std::get_if<Response::Diagnostics>(&diagnostics->kind);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->dataPlane.has_value());
  EXPECT_EQ(d->provider.failuresByCode[static_cast<int>(Failure::rejected)], 1u);
  // The undecodable request is answered but not counted.
  EXPECT_EQ(d->provider.failuresByCode[static_cast<int>(Failure::invalidRequest)], 1u);
  EXPECT_FALSE(log.contains("stage=appMessage resetNetwork requested"));  // no handler: no effect

  // A reload replaces generation 1 by generation 2, admitted after 1 retired.
  kit::ReloadProfilePayload payload;
  payload.profileText = kProfile;
  payload.routingMode = kit::RoutingMode::direct;
  auto reloaded = h.ask(Request{Request::ReloadProfile{kit::ReloadProfilePayloadCodec::encode(payload)}});
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, Response{Response::ProfileReloaded{}});
  auto lines = log.lines();
  auto retired = position(lines, "stage=engineLifecycle retired generation=1");
  auto admitted = position(lines, "stage=engineLifecycle admitted generation=2");
  // Both lines must be found first: a missing admitted line would give size() and still pass the
  // order check below.
  ASSERT_LT(retired, lines.size());
  ASSERT_LT(admitted, lines.size());
  EXPECT_LT(retired, admitted);
  EXPECT_EQ(h.settings->applied().size(), 2u);
  // Read without a wait: the status has to be connected by the time the reload is answered, even
  // if it went through reasserting.
  EXPECT_EQ(h.host->status().status, kit::ProviderStatus::connected);

  // Stop completes before the engine worker returns.
  h.host->stop(1);
  // stop() runs end_tunnel on this thread, so the final status is there when it returns.
  EXPECT_EQ(h.host->status().status, kit::ProviderStatus::disconnected);
  EXPECT_FALSE(h.host->lastDisconnectError());
  // The engine worker may still be returning, so it is joined before the log is read again.
  h.gate.wait_for_joins();
  lines = log.lines();
  auto complete = position(lines, "stage=stopTunnel complete");
  auto returned = position(lines, "stage=engineWorker stopped generation=2");
  ASSERT_LT(returned, lines.size());
  // A missing complete line would give size() and fail here, since returned is known to be below
  // it.
  EXPECT_LT(complete, returned);
  EXPECT_FALSE(h.settings->applied().back().has_value());  // the settings are cleared

  // The next start in the same process gets the IPv6 part as asked.
  h.host->start(Harness::start_request(true));
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::connected, 30s));
  auto last = h.settings->applied().back();
  ASSERT_TRUE(last && last->ipv6);
  EXPECT_EQ(last->ipv6->addresses, std::vector<std::string>{"fd00:a37e:0:1::1"});
  EXPECT_EQ(last->ipv6->networkPrefixLengths, std::vector<std::uint8_t>{64});
  // The gate belongs to the harness and keeps counting across a stop.
  EXPECT_TRUE(log.contains("stage=engineLifecycle admitted generation=3"));
  h.host->stop(1);
}

TEST(ProviderHost, StartWithoutASnapshotFailsAndStaysReady) {
  testing::CapturedLog log;
  Harness h;
  kit::ChannelStart nothing;
  h.host->start(nothing);
  // start() publishes connecting before it calls the provider, so the disconnected seen here
  // follows the failure and is not the initial state.
  ASSERT_TRUE(h.host->wait_for(kit::ProviderStatus::disconnected, 10s));
  for (int i = 0; i < 1000 && !h.host->lastDisconnectError(); ++i) std::this_thread::yield();
  auto error = h.host->lastDisconnectError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "missingLaunchSnapshot");
  EXPECT_TRUE(log.contains("stage=startTunnel failed error=missingLaunchSnapshot"));
  // A reload while stopped is refused with failure 1.
  EXPECT_EQ(h.ask(Request{Request::ReloadProfile{}}), Response::failure(Failure::unavailable));
}

}  // namespace
}  // namespace corvane::tunnel

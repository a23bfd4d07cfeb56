/*
 * Exercises the provider message channel from both ends: the model sends while a scripted provider
 * withholds, answers or refuses. Channel connects a model, and its helpers start a detached send
 * and run the scheduler, leaving the test to choose when a reply, a time limit, a cancellation or
 * a reconnect comes. The count of consecutive unresponsive sends runs through the channel tests:
 * time-outs and missing replies raise it, and an accepted reply clears it. The last two tests
 * cover the typed client and the diagnostic log level.
 */
#include <gtest/gtest.h>

#include "desktop/model/tunnel/model_test_fixture.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/codecs/provider_message_codec.h"

namespace app {
namespace {

using testing::ModelFixture;
using Kind = TunnelState::Kind;

// A connected model whose provider holds every reply until the test gives it.
struct Channel : ModelFixture {
  // Telemetry polling stays off: its own messages would mix with the ones
  // these tests count.
  Channel() {
    connect();
    model->stopTelemetryPolling();
  }
  TunnelManager& m() { return *model; }
  // Channel connects with the fixture's default engine, whose session is the transparent one.
  ScriptedProviderConnection& provider() { return *transparentSession; }

  // Starts a send; the result lands in `out` once the wait ends.
  void send(std::optional<kit::Result<kit::Bytes>>& out, Duration limit = 10s, CancellationToken cancel = {}) {
    // The lambda captures nothing, so the detached coroutine depends on no lambda object. `out` is
    // passed by reference, though, and must outlive the wait.
    auto go = [](TunnelManager& m, std::optional<kit::Result<kit::Bytes>>& out, Duration limit,
                 CancellationToken cancel) -> Task<void> {
      out = co_await m.sendProviderMessage(kit::to_bytes("ping"), limit, std::move(cancel));
    };
    go(m(), out, limit, std::move(cancel)).detach();
    // Lets the new task run until it waits for the reply, without moving the clock. A send refused
    // at once already has its result when this returns.
    scheduler.run_pending();
  }
  // Like send, but bound to the connection named by `id` and with no time limit to pass.
  void guarded(std::optional<kit::Result<kit::Bytes>>& out, std::optional<std::string> id) {
    auto go = [](TunnelManager& m, std::optional<kit::Result<kit::Bytes>>& out,
                 std::optional<std::string> id) -> Task<void> {
      out = co_await m.sendProviderMessageIfConnected(kit::to_bytes("ping"), std::move(id));
    };
    go(m(), out, std::move(id)).detach();
    scheduler.run_pending();
  }
};

TEST(ProviderMessageChannel, LateRepliesTimeOutAndCountUntilAReplyIsAccepted) {
  Channel c;
  ASSERT_EQ(c.m().state(), TunnelState::of(Kind::connected));
  for (int i = 1; i <= 3; ++i) {
    std::optional<kit::Result<kit::Bytes>> out;
    c.send(out);
    // 9999 ms and then 1 ms make up exactly the default limit of 10 s, which pins the time-out to
    // its boundary.
    c.scheduler.advance(9999ms);
    EXPECT_FALSE(out);
    c.scheduler.advance(1ms);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error().code, "providerMessageTimedOut");
    // `i` is also the expected count: each round adds one, and the late reply of the round before
    // did not reset it.
    EXPECT_EQ(c.m().consecutiveProviderUnresponsiveCount(), i);
    // The late reply goes nowhere.
    c.provider().reply_oldest(kit::to_bytes("late"));
    c.scheduler.run_pending();
    EXPECT_EQ(out->error().code, "providerMessageTimedOut");
  }
  EXPECT_TRUE(c.log.contains(
      "stage=providerMessage hostSend failed error=TunnelManagerError.providerMessageTimedOut consecutiveUnresponsive=3"));

  // An answer without bytes counts too; an accepted reply, even one of
  // zero bytes, resets the count.
  std::optional<kit::Result<kit::Bytes>> missing, empty;
  c.send(missing);
  // nullopt stands for a reply that carries no data at all, unlike the empty Bytes given further
  // down. It raises the count from the three time-outs to 4.
  c.provider().reply_oldest(std::nullopt);
  c.scheduler.run_pending();
  EXPECT_EQ(missing->error().code, "providerReplyMissing");
  EXPECT_EQ(c.m().consecutiveProviderUnresponsiveCount(), 4);
  c.send(empty);
  c.provider().reply_oldest(kit::Bytes{});
  c.scheduler.run_pending();
  ASSERT_TRUE(empty && empty->ok());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(c.m().consecutiveProviderUnresponsiveCount(), 0);
  EXPECT_EQ(c.scheduler.pending_timers(), 0u);  // no time limit outlives its wait
}

TEST(ProviderMessageChannel, AReplyAfterAReconnectIsSessionUnavailableWithoutCounting) {
  Channel c;
  std::optional<kit::Result<kit::Bytes>> timedOut, stale;
  c.send(timedOut);
  c.scheduler.advance(10s);
  // Starting from 1 lets the last check tell both mistakes apart: a reset would give 0 and another
  // count would give 2.
  ASSERT_EQ(c.m().consecutiveProviderUnresponsiveCount(), 1);
  // reply_oldest answers the first message in the queue, so the abandoned one has to go for the
  // later reply to reach `stale`.
  c.provider().pending.clear();  // that one is never answered

  c.send(stale);
  auto before = c.m().providerConnectionID();
  c.provider().set_status(ProviderStatus::reasserting);
  c.scheduler.run_pending();
  c.provider().set_status(ProviderStatus::connected);
  c.scheduler.run_pending();
  // The session object is the same throughout; passing through reasserting and back to connected
  // is what gives the connection a new identifier.
  ASSERT_NE(c.m().providerConnectionID(), before);
  // The model is connected again, so the error below comes from the changed identifier and not
  // from the state.
  ASSERT_EQ(c.m().state(), TunnelState::of(Kind::connected));
  c.provider().reply_oldest(kit::to_bytes("for the old connection"));
  c.scheduler.run_pending();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->error().code, "providerSessionUnavailable");
  EXPECT_EQ(c.m().consecutiveProviderUnresponsiveCount(), 1);  // neither raised nor reset
}

TEST(ProviderMessageChannel, WhenAMessageMayGoOut) {
  Channel c;
  // A send the session refuses at once: its own error, no count.
  std::optional<kit::Result<kit::Bytes>> refused;
  // Applies to one send only; the later sends in this test are taken as usual.
  c.provider().refuseNextSend = kit::make_error("channelClosed", "The provider channel is closed.");
  c.send(refused);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error().code, "channelClosed");
  EXPECT_EQ(c.m().consecutiveProviderUnresponsiveCount(), 0);

  // The guarded form refuses a message bound to an earlier connection
  // before anything is sent.
  std::optional<kit::Result<kit::Bytes>> old, cancelled;
  int sentBefore = c.provider().sent;
  c.guarded(old, std::string("an earlier connection"));
  EXPECT_EQ(old->error().code, "providerSessionUnavailable");
  // An unchanged counter shows that the refusal came from the model and the provider never saw the
  // message.
  EXPECT_EQ(c.provider().sent, sentBefore);

  // Cancelling the caller ends its wait with the cancellation.
  CancellationSource source;
  c.send(cancelled, 10s, source.token());
  source.cancel();
  // The clock is not moved, so the 10 s limit cannot be what ends this wait.
  c.scheduler.run_pending();
  EXPECT_EQ(cancelled->error().code, "cancelled");

  // Connecting: only while readiness verification runs, never guarded.
  c.provider().set_status(ProviderStatus::connecting);
  c.scheduler.run_pending();
  ASSERT_EQ(c.m().state(), TunnelState::of(Kind::connecting));
  std::optional<kit::Result<kit::Bytes>> whileConnecting, guardedConnecting;
  // Emptied so that the check below sees only this send: one refused because of the state leaves
  // no log record.
  c.log.records.clear();
  c.send(whileConnecting);
  EXPECT_EQ(whileConnecting->error().code, "providerSessionUnavailable");
  EXPECT_TRUE(c.log.records.empty());
  // The identifier is the current one, so it is the connecting state that causes the refusal.
  c.guarded(guardedConnecting, c.m().providerConnectionID());
  EXPECT_EQ(guardedConnecting->error().code, "providerSessionUnavailable");
}

TEST(ProviderMessageClient, TypedOperationsOverTheGuardedChannel) {
  Channel c;
  using Resp = kit::ProxySelectionProviderResponse;
  c.provider().responder = [](const kit::Bytes& bytes) -> std::optional<kit::Bytes> {
    auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(bytes);
    if (!request.ok()) return std::nullopt;
    if (auto* select = std::get_if<kit::ProxySelectionProviderRequest::Select>(&request->kind)) {
      if (select->member == "missing") {
        return *kit::ProxySelectionProviderMessageCodec::encode(
            Resp::failure(kit::ProxySelectionProviderFailure::invalidRequest));
      }
      return *kit::ProxySelectionProviderMessageCodec::encode(
          Resp{Resp::SelectionState{{select->member, {"a", "b"}}}});
    }
    // Every request other than a selection gets this reply. It suits setRoutingMode, while
    // recentLog expects another kind and so ends in "unexpectedResponse".
    return *kit::ProxySelectionProviderMessageCodec::encode(Resp{Resp::RoutingModeApplied{kit::RoutingMode::direct}});
  };
  auto client = ProviderMessageClient::guarded(c.m());
  std::optional<kit::Result<kit::ProxySelectionState>> selected, refused;
  std::optional<kit::Result<kit::RoutingMode>> mode;
  std::optional<kit::Result<std::string>> wrongKind;
  auto go = [&]() -> Task<void> {
    std::string group = "Proxy", member = "b", unknown = "missing";
    selected = co_await client.select(group, member);
    refused = co_await client.select(group, unknown);
    mode = co_await client.setRoutingMode(kit::RoutingMode::direct);
    wrongKind = co_await client.recentLog(256);
  };
  // `go` captures by reference and is a named local, so it and the results it fills are alive for
  // the whole run.
  c.run(go());
  ASSERT_TRUE(selected && selected->ok());
  EXPECT_EQ((*selected)->selected, "b");
  EXPECT_EQ(refused->error().code, "providerInvalidRequest");
  EXPECT_EQ(**mode, kit::RoutingMode::direct);
  EXPECT_EQ(wrongKind->error().code, "unexpectedResponse");

  // Once the provider reconnects, the bound client refuses.
  c.provider().set_status(ProviderStatus::reasserting);
  c.scheduler.run_pending();
  c.provider().set_status(ProviderStatus::connected);
  c.scheduler.run_pending();
  std::optional<kit::Result<kit::ProxySelectionState>> afterReconnect;
  auto again = [&]() -> Task<void> {
    std::string group = "Proxy";
    afterReconnect = co_await client.snapshot(group);
  };
  c.run(again());
  // The responder would still answer, so the error comes from the identifier the client took when
  // it was made.
  EXPECT_EQ(afterReconnect->error().code, "providerSessionUnavailable");
}

// The recording level: always stored (the next start carries it), sent
// only to a connected provider, and a refused send is logged.
TEST(DiagnosticLogLevel, StoredAlwaysAndSentOnlyWhileConnected) {
  using Req = kit::ProxySelectionProviderRequest;
  using Resp = kit::ProxySelectionProviderResponse;
  ModelFixture f;
  std::vector<kit::DiagnosticLogLevel> sent;
  bool refuse = false;
  f.transparentSession->responder = [&](const kit::Bytes& bytes) -> std::optional<kit::Bytes> {
    auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(bytes);
    if (!request.ok()) return std::nullopt;
    auto* level = std::get_if<Req::SetDiagnosticLogLevel>(&request->kind);
    // Other requests get no data and are not recorded, so `sent` lists log levels alone.
    if (!level) return std::nullopt;
    // Recorded before the refusal is decided, so a refused level counts as sent too.
    sent.push_back(level->level);
    if (refuse) return *kit::ProxySelectionProviderMessageCodec::encode(Resp::failure(kit::ProxySelectionProviderFailure::internalFailure));
    return *kit::ProxySelectionProviderMessageCodec::encode(Resp{Resp::LogLevelApplied{}});
  };
  f.make();
  f.run(f.model->prepare());
  f.model->setDiagnosticLogLevel(kit::DiagnosticLogLevel::standard);
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.resources->savedLogLevel, kit::DiagnosticLogLevel::standard);
  // Preparation leaves the model disconnected: the level is stored, but there is no connected
  // provider to send it to.
  EXPECT_TRUE(sent.empty());

  f.connect();
  f.model->stopTelemetryPolling();
  ASSERT_TRUE(f.model->state().is(Kind::connected));
  f.model->setDiagnosticLogLevel(kit::DiagnosticLogLevel::verbose);
  f.scheduler.run_until_idle();
  // Exactly one entry: connecting did not send the earlier `standard` as a message of its own.
  EXPECT_EQ(sent, std::vector<kit::DiagnosticLogLevel>{kit::DiagnosticLogLevel::verbose});
  EXPECT_EQ(f.resources->savedLogLevel, kit::DiagnosticLogLevel::verbose);
  EXPECT_FALSE(f.log.contains("stage=setDiagnosticLogLevel failed"));

  refuse = true;
  f.model->setDiagnosticLogLevel(kit::DiagnosticLogLevel::off);
  f.scheduler.run_until_idle();
  EXPECT_EQ(sent.size(), 2u);
  // The refused level stays stored; the failure is logged and the saved value is not rolled back
  // to verbose.
  EXPECT_EQ(f.resources->savedLogLevel, kit::DiagnosticLogLevel::off);
  EXPECT_TRUE(f.log.contains("stage=setDiagnosticLogLevel failed error="));
}

}  // namespace
}  // namespace app

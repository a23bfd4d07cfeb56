/*
 * Drives a whole TunnelManager through connecting, stopping, time limits, quitting, consent and
 * the preparation of a launch, against the fixture's scheduler, stores and provider session. Time
 * moves only when a test moves the scheduler, so limits such as 60 s are checked to the second. A
 * typical test prepares the model, detaches a request, runs the pending work to see the state in
 * between, then advances the clock and reads the state, the session's counters and the log. The
 * log lines serve as the record of which branch was taken and in what order. The last test needs
 * no model and checks how errors become contexts and texts.
 */
#include <gtest/gtest.h>

#include "desktop/model/tunnel/connection_failure.h"
#include "desktop/model/tunnel/model_test_fixture.h"
#include "kit/resources/routing_resource_error.h"

namespace app {

// GoogleTest finds this by argument-dependent lookup in the namespace of TunnelState, so it has to
// stay outside the unnamed namespace below; inside it, failures would fall back to the default
// printing.
void PrintTo(const TunnelState& s, std::ostream* os) {
  *os << state_name(s.kind) << (s.failureText.empty() ? "" : " \"" + s.failureText + "\"");
}

namespace {

using testing::ModelFixture;
using Kind = TunnelState::Kind;
using kit::NetworkEngineMode;

// A prepared model on the tun engine: disconnected, manager loaded.
ModelFixture& prepared_tun(ModelFixture& f) {
  (void)f.defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("tun"));
  // The engine mode is stored before the model is built, so the model can't see another engine
  // first, whenever it reads the key.
  f.make();
  // Runs the preparation to its end, so callers start from disconnected with a manager. Handing
  // back the fixture lets them write prepared_tun(f).model in one expression.
  f.run(f.model->prepare());
  return f;
}

// Reads through a new store over the same defaults, so it sees what was persisted and not what the
// model remembers. Nothing stored and a failed load both give nullopt, which is distinct from a
// stored false.
std::optional<bool> stored_intent(ModelFixture& f) {
  auto intent = kit::ConnectionIntentStore(f.defaults).load();
  if (!intent.ok() || !*intent) return std::nullopt;
  return (*intent)->wantsConnection;
}

// The position of the first log line holding `text`, or -1.
long line_of(const ModelFixture& f, std::string_view text) {
  // Matches part of a line and stops at the first hit, so a step that is logged more than once is
  // placed at its earliest occurrence.
  for (std::size_t i = 0; i < f.log.records.size(); ++i) {
    if (f.log.records[i].message.find(text) != std::string::npos) return static_cast<long>(i);
  }
  // Below every real index, so in the order check a missing line fails just like one that comes
  // too early.
  return -1;
}

TEST(ConnectRequest, ConnectsWithTheLaunchSnapshotAndDisconnects) {
  ModelFixture f;
  auto& m = prepared_tun(f).model;
  ASSERT_EQ(m->state(), TunnelState::of(Kind::disconnected));

  // Detached, not run to the end, because the test wants to look at the model halfway through the
  // request.
  std::move(m->setEnabled(true)).detach();
  // Runs the work that is due now without moving the clock, so the session has been started but
  // has not answered yet.
  f.scheduler.run_pending();
  EXPECT_EQ(m->state(), TunnelState::of(Kind::connecting));
  EXPECT_TRUE(m->userIntendsToConnect());
  // The wish is already stored while the model is still connecting; it does not wait for the
  // provider's answer.
  EXPECT_EQ(stored_intent(f), true);
  EXPECT_EQ(f.tunSession->starts, 1);
  f.scheduler.advance(1s);
  EXPECT_EQ(m->state(), TunnelState::of(Kind::connected));

  // The steps in the order the request takes them.
  const char* steps[] = {"stage=setEnabled request=connect state=disconnected engine=tun routing=rule",
                         "stage=connectionRequest began",
                         "stage=stateTransition from=disconnected to=connectRequested",
                         "stage=prepareRuntimeResources begin",
                         "stage=prepareRuntimeResources success",
                         "stage=requireManager source=cache",
                         "stage=persistProviderConfiguration success",
                         "stage=connectionWatchdog armed timeoutSeconds=60",
                         "stage=startVPNTunnel launchSnapshotReady mode=rule selections=0 resources=0",
                         "stage=connectionRequest completed",
                         "stage=startVPNTunnel submitted",
                         "stage=stateTransition from=connectRequested to=providerReady",
                         "stage=connectionWatchdog cancelled"};
  // Starting at -1 makes even the first step fail when it is absent, since -1 is not greater than
  // -1. After that each index must be larger than the one before, which checks presence and order
  // together.
  long previous = -1;
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    long at = line_of(f, step);
    EXPECT_GT(at, previous);
    previous = at;
  }
  // The start options carry exactly the encoded snapshot.
  ASSERT_EQ(f.tunSession->lastStartOptions.size(), 1u);
  // Decodes what the session really received at its start, so this covers the way from the
  // prepared snapshot through the encoding into the start options.
  auto snapshot = kit::ProviderLaunchSnapshotCodec::decode(f.tunSession->lastStartOptions);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->profileText, "mode: rule\n");

  // Nothing fires later: the connection holds for an hour of the clock.
  f.scheduler.advance(1h);
  // The hour goes far past the 60 s connection limit, so a watchdog that outlived the connection
  // would have had time to act on it.
  EXPECT_EQ(m->state(), TunnelState::of(Kind::connected));

  std::move(m->setEnabled(false)).detach();
  f.scheduler.run_pending();
  EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnecting));
  // The watchdog is armed with the stop request, before the provider has answered; the checks
  // after the 200 ms show it cancelled by the completed stop.
  EXPECT_TRUE(f.log.contains("stage=disconnectionWatchdog armed selfInitiated=1 timeoutSeconds=35"));
  EXPECT_TRUE(f.log.contains("stage=stopVPNTunnel submitted"));
  EXPECT_TRUE(f.log.contains("stage=reconcileDisconnection status=5"));
  f.scheduler.advance(200ms);
  EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));
  EXPECT_FALSE(m->userIntendsToConnect());
  // Stored as false, so unlike the quit in the Termination test, a disconnect by the user also
  // ends the stored wish.
  EXPECT_EQ(stored_intent(f), false);
  EXPECT_TRUE(f.log.contains("stage=disconnectionWatchdog cancelled"));
  f.scheduler.advance(1h);
  EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));
  EXPECT_FALSE(f.log.contains("watchdog fired"));
}

// A connect request that finds no manager runs the preparation itself and then goes on with the
// same request. Three fixtures cover the outcomes: preparation succeeds, it waits for the user's
// approval, or it fails and takes the request with it.
TEST(ConnectRequest, WithoutAManagerPreparesFirst) {
  ModelFixture f;
  auto& m = *prepared_tun(f).model;
  m.detachManager();  // as a failed request leaves it
  std::move(m.setEnabled(true)).detach();
  f.scheduler.advance(1s);
  EXPECT_EQ(m.state(), TunnelState::of(Kind::connected));
  EXPECT_TRUE(f.log.contains("stage=setEnabled prepareRequired reason=managerMissing"));
  EXPECT_GE(line_of(f, "stage=stateTransition from=preparing to=disconnected"), 0);
  long loads = 0;
  // The comparison binds tighter than +=, so each matching line adds 1 and any other adds 0.
  for (const auto& r : f.log.records) loads += r.message.find("stage=loadOrCreateManager begin") != std::string::npos;
  // One load comes from prepared_tun and one from the request. A third would mean that the request
  // prepared twice.
  EXPECT_EQ(loads, 2);

  // Preparation that waits for the user's approval shows it; once
  // approved, the request goes on.
  ModelFixture g;
  auto& n = *prepared_tun(g).model;
  n.detachManager();
  g.activator.asksApproval = true;
  // The activation stays open until the test completes it, which leaves the model waiting inside
  // the preparation.
  g.activator.hold.emplace();
  std::move(n.setEnabled(true)).detach();
  g.scheduler.run_pending();
  // Waiting is shown as a failed state with the instruction as its text, although the request is
  // still alive and continues below.
  EXPECT_EQ(n.state(), TunnelState::failed("Approve the Corvane network extension to continue."));
  EXPECT_EQ(n.failureContext(), kit::ConnectionFailureContext::networkConfiguration);
  EXPECT_EQ(n.statusTitle(), "Waiting for approval");
  EXPECT_EQ(n.primaryActionTitle(), "Waiting for approval");
  // The plan for a pending approval, not the {1, 0, 1} that a failure in the networkConfiguration
  // context has otherwise.
  EXPECT_EQ(n.recoveryPlan(), (kit::ConnectionRecoveryPlan{0, 2, 0}));
  g.activator.hold->complete(kit::ok());
  g.scheduler.advance(1s);
  EXPECT_EQ(n.state(), TunnelState::of(Kind::connected));
  EXPECT_FALSE(n.systemExtensionApprovalRequired());
  // A single start: the suspended request went on by itself and no second setEnabled was needed.
  EXPECT_EQ(g.tunSession->starts, 1);

  // A refused activation fails the preparation, which ends the request.
  ModelFixture h;
  auto& o = *prepared_tun(h).model;
  o.detachManager();
  h.activator.hold.emplace();
  std::move(o.setEnabled(true)).detach();
  h.scheduler.run_pending();
  h.activator.hold->complete(kit::make_error("activationFailed", "The provider could not be activated."));
  h.scheduler.run_until_idle();
  // The failed preparation leaves the request out of date, so it stops there. The text shown below
  // is the activation's own error, not one added by the request.
  EXPECT_TRUE(h.log.contains("stage=setEnabled stopped reason=staleAfterPrepare"));
  EXPECT_EQ(o.state(), TunnelState::failed("The provider could not be activated."));
  EXPECT_EQ(o.failureContext(), kit::ConnectionFailureContext::networkConfiguration);
  EXPECT_EQ(h.tunSession->starts, 0);
}

// Takes the clock to one second before the limit and then onto it, so a limit that is shorter or
// longer by a second fails the test.
TEST(ConnectRequest, NoAnswerWithinSixtySecondsFails) {
  ModelFixture f;
  auto& m = prepared_tun(f).model;
  // With no delay set the session never reports connected, so only the watchdog can end the wait.
  f.tunSession->connectAfter.reset();  // stays connecting
  std::move(m->setEnabled(true)).detach();
  f.scheduler.advance(59s);
  EXPECT_EQ(m->state(), TunnelState::of(Kind::connecting));
  EXPECT_FALSE(f.log.contains("stage=connectionWatchdog fired"));
  f.scheduler.advance(1s);
  EXPECT_TRUE(f.log.contains("stage=connectionWatchdog fired"));
  EXPECT_EQ(m->state(), TunnelState::failed("The network extension stopped before it could report ready. Retry "
                                            "once, then review the active profile."));
  EXPECT_EQ(m->failureContext(), kit::ConnectionFailureContext::providerStoppedEarly);
  // The expiry does more than change the state: it also stops the session and gives up the
  // manager, so the next connect has to prepare again.
  EXPECT_EQ(f.tunSession->stops, 1);
  EXPECT_EQ(m->manager(), nullptr);
  EXPECT_EQ(m->recoveryPlan(), (kit::ConnectionRecoveryPlan{2, 0, 1}));
  EXPECT_EQ(m->statusDetailText(), m->state().failureText);
  EXPECT_EQ(m->primaryActionTitle(), "Retry");
  // The provider's late stop reaches nobody.
  f.scheduler.advance(1s);
  // Were the model still listening, the completed stop would be able to replace the failure and
  // its explanation with plain disconnected.
  EXPECT_TRUE(m->state().is(Kind::failed));
}

// The preparation is held open while the user disconnects, then let go once with success and once
// with an error. In both runs the late result must neither start the provider nor change the state
// that the disconnect left behind.
TEST(ConnectRequest, ADisconnectOvertakesAConnectThatIsPreparing) {
  for (bool preparationFails : {false, true}) {
    SCOPED_TRACE(preparationFails);
    ModelFixture f;
    auto& m = prepared_tun(f).model;
    // Set after prepared_tun, so the first preparation is over and it is the connect request's
    // work on the routing resources that gets held.
    f.background_gate.emplace();
    if (preparationFails) f.resources->failInstall = kit::make_error("invalidRoutingResource", "damaged");
    std::move(m->setEnabled(true)).detach();
    f.scheduler.run_pending();
    ASSERT_EQ(m->state(), TunnelState::of(Kind::connecting));
    EXPECT_TRUE(m->isUpdatingRoutingResources());
    EXPECT_EQ(m->statusDetailText(), "Preparing routing rules\u2026");

    std::move(m->setEnabled(false)).detach();
    f.scheduler.run_pending();
    EXPECT_TRUE(f.log.contains("stage=connectionRequest invalidated"));
    // Reached without moving the clock and without passing through a provider stop, since no
    // session was ever started.
    EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));

    // The preparation ends after the disconnect: its result is dropped.
    f.background_gate->complete(true);
    f.scheduler.run_until_idle();
    if (preparationFails) {
      EXPECT_TRUE(f.log.contains("stage=setEnabled errorIgnored reason=staleConnectionRequest"));
      // The error belongs to a request nobody waits for any more. Recording it would turn a
      // deliberate disconnect into a failed state.
      EXPECT_FALSE(f.log.contains("stage=recordFailure"));
    } else {
      EXPECT_TRUE(f.log.contains("stage=setEnabled stopped reason=staleAfterRuntimeResources"));
    }
    EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));
    EXPECT_EQ(f.tunSession->starts, 0);
    // The flag is cleared although the request was overtaken; left set, it would keep canConnect
    // closed.
    EXPECT_FALSE(m->isUpdatingRoutingResources());
    // Being overtaken is not a failure, so the manager stays and the next connect can use it,
    // unlike after a refused start.
    EXPECT_NE(m->manager(), nullptr);
  }
}

// Three requests that must not go through: a disconnect with nothing running, a connect while the
// provider is already active, and a connect before network setup is done. They differ in what
// happens to the stored intent.
TEST(ConnectRequest, GatesOfTheRequest) {
  ModelFixture f;
  auto& m = prepared_tun(f).model;
  // Nothing to stop: the intent still ends.
  (void)kit::ConnectionIntentStore(f.defaults).save({true, f.scheduler.wall_now()});
  // The request is ignored as far as the tunnel goes, but the intent saved just above still
  // changes from true to false.
  f.run(m->setEnabled(false));
  EXPECT_TRUE(f.log.contains("stage=setEnabled ignored reason=notActive"));
  EXPECT_EQ(stored_intent(f), false);
  EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));

  // A provider that runs on its own makes a connect busy.
  f.tunSession->set_status(ProviderStatus::connected);
  // Lets the model take in the provider's new status before the request reads it.
  f.scheduler.run_pending();
  f.run(m->setEnabled(true));
  EXPECT_TRUE(f.log.contains("stage=setEnabled ignored reason=hostOrProviderTransitioning"));
  EXPECT_EQ(f.tunSession->starts, 0);

  // Network setup required: nothing but the main window.
  ModelFixture g;
  // Built by hand so that the last input, the check for required network setup, can answer true.
  // Everything else is borrowed from the fixture, which must outlive this manager.
  TunnelManager::Inputs inputs{g.scheduler, g.defaults, g.preferences, g.activator, g.compiler, g.resources,
                               [](const TunnelManager&) { return true; }};
  TunnelManager needsSetup(std::move(inputs));
  int shown = 0;
  QObject::connect(&needsSetup, &TunnelManager::showMainWindowRequested, [&] { ++shown; });
  // Counted after construction, so the comparison below sees just the lines written by the
  // request.
  const auto lines = g.log.records.size();
  g.run(needsSetup.setEnabled(true));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(g.log.records.size(), lines + 1);  // the request line only
  EXPECT_FALSE(needsSetup.canToggleConnection());
  // Nothing was stored, not even false: the request ended before it reached the intent, so it
  // leaves no wish behind for later.
  EXPECT_EQ(stored_intent(g), std::nullopt);
}

// A refused start ends with a failed state, no manager and no wish to connect. The second half
// shows that this is recoverable: the next request finds the manager missing, prepares again and
// connects.
TEST(ConnectRequest, AFailedStartDetachesTheManager) {
  ModelFixture f;
  auto& m = prepared_tun(f).model;
  f.tunSession->refuseStart = kit::make_error("providerLaunchFailed", "The provider could not be run.");
  f.run(m->setEnabled(true));
  EXPECT_EQ(m->state(), TunnelState::failed("The provider could not be run."));
  EXPECT_EQ(m->failureContext(), kit::ConnectionFailureContext::providerStoppedEarly);
  EXPECT_EQ(m->manager(), nullptr);
  EXPECT_TRUE(f.log.contains("stage=setEnabled failed error=providerLaunchFailed"));
  EXPECT_EQ(stored_intent(f), false);  // nothing retries it, so no intent is left

  // The refusal has to be lifted before the second request, which reaches the same session after
  // its new preparation.
  f.tunSession->refuseStart.reset();
  std::move(m->setEnabled(true)).detach();
  f.scheduler.advance(1s);
  EXPECT_EQ(m->state(), TunnelState::of(Kind::connected));
  EXPECT_TRUE(f.log.contains("stage=setEnabled prepareRequired reason=managerMissing"));
}

// Covers the 35 s limit for stopping, the 45 s limit for recovering, and expiries that arrive when
// there is nothing left for them to do.
TEST(Watchdogs, DisconnectionAndRecoveryBounds) {
  // A provider that never finishes stopping: failed after 35 s.
  {
    ModelFixture f;
    auto& m = prepared_tun(f).model;
    std::move(m->setEnabled(true)).detach();
    f.scheduler.advance(1s);
    // Set once the tunnel is connected and far beyond the limit, so the stop is still unfinished
    // when the watchdog fires.
    f.tunSession->stopAfter = 1h;
    std::move(m->setEnabled(false)).detach();
    // 34 s here and 1 s below make exactly 35 s from the disconnect request, since no time passes
    // between the two calls.
    f.scheduler.advance(34s);
    EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnecting));
    f.scheduler.advance(1s);
    EXPECT_TRUE(f.log.contains("stage=disconnectionWatchdog fired"));
    EXPECT_EQ(m->state(), TunnelState::failed("The network extension did not finish stopping. Wait a moment, then "
                                              "retry; macOS will update the status when shutdown completes."));
    EXPECT_EQ(m->failureContext(), kit::ConnectionFailureContext::providerStoppedEarly);
  }
  // Stuck in recovering for 45 s: disconnect, 500 ms, connect again.
  {
    ModelFixture f;
    auto& m = prepared_tun(f).model;
    std::move(m->setEnabled(true)).detach();
    f.scheduler.advance(1s);
    f.tunSession->set_status(ProviderStatus::reasserting);
    f.scheduler.advance(30s);
    f.tunSession->set_status(ProviderStatus::reasserting);  // a second pass keeps the first deadline
    // 30 s and 14 s make 44 s since the first reasserting status, one short of the limit. Had the
    // second status started the count again, the watchdog would be due at 75 s and the check after
    // the next second would fail.
    f.scheduler.advance(14s);
    EXPECT_EQ(m->state(), TunnelState::of(Kind::recovering));
    f.scheduler.advance(1s);
    EXPECT_TRUE(f.log.contains("stage=recoveryWatchdog fired tunnelStuckInRecovery attempting restart"));
    f.scheduler.advance(200ms);  // the stop completes
    EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));
    // Covers what is left of the pause before the restart and then the time the session needs to
    // report connected.
    f.scheduler.advance(300ms + 1s);
    EXPECT_EQ(m->state(), TunnelState::of(Kind::connected));
    EXPECT_EQ(f.tunSession->starts, 2);
    // The watchdog's own disconnect leaves the user's wish in place; without it there would be no
    // reason to connect again.
    EXPECT_TRUE(m->userIntendsToConnect());
  }
  // Expiries in the wrong state change nothing.
  {
    ModelFixture f;
    auto& m = prepared_tun(f).model;
    // Armed directly while the model is disconnected, which no normal request does here, to reach
    // the branch where the expiry finds no stop in progress.
    m->armDisconnectionWatchdog(false);
    f.scheduler.advance(35s);
    EXPECT_TRUE(f.log.contains("stage=disconnectionWatchdog ignored reason=stateChanged"));
    m->armConnectionWatchdog();
    // The second call replaces the first timer, which accounts for the cancelled line; two live
    // timers would each expire.
    m->armConnectionWatchdog();
    EXPECT_TRUE(f.log.contains("stage=connectionWatchdog cancelled"));
    f.scheduler.advance(60s);
    // No connect request is open, so the expiry has nothing to fail and the state stays
    // disconnected.
    EXPECT_TRUE(f.log.contains("stage=connectionWatchdog ignored reason=stale"));
    EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));
  }
}

// Pins down the edges of the two waits: a zero limit fails even when the condition already holds,
// and waiting for a connection gives up at once when the model has failed.
TEST(Waits, StoppedAndConnected) {
  ModelFixture f;
  auto& m = prepared_tun(f).model;
  std::optional<bool> got;
  // Kept in a named variable because a coroutine lambda's captures live in the lambda object and
  // not in the coroutine's frame. A temporary could be destroyed while the task still uses them.
  // The other coroutine lambdas in these tests follow the same rule.
  auto stopped = [&](Duration limit) -> Task<void> { got = co_await m->waitUntilStopped(limit); };
  f.run(stopped(0s));
  EXPECT_EQ(got, false);  // no time at all: not even a look
  f.run(stopped(1s));
  EXPECT_EQ(got, true);

  // Puts a failure on record first, so the wait for a connection has no prospect of success.
  m->recordFailure(kit::ConnectionFailureContext::profile, kit::make_error("x", "y"));
  const auto before = f.scheduler.now();
  auto connected = [&]() -> Task<void> { got = co_await m->waitUntilConnected(10s); };
  f.run(connected());
  EXPECT_EQ(got, false);
  // The clock has not moved, so the false above came from the failure and not from the 10 s
  // running out.
  EXPECT_EQ(f.scheduler.now(), before);
}

// Quitting stops a running tunnel but waits no longer than 30 s. One round has a stop that
// completes in 200 ms, the other a stop that would take an hour and makes the limit decide.
TEST(Termination, StopsARunningTunnelWithinThirtySeconds) {
  for (Duration stopTakes : {Duration(200ms), Duration(1h)}) {
    SCOPED_TRACE(stopTakes.count());
    ModelFixture f;
    auto& m = prepared_tun(f).model;
    std::move(m->setEnabled(true)).detach();
    f.scheduler.advance(1s);
    ASSERT_EQ(m->state(), TunnelState::of(Kind::connected));
    f.tunSession->stopAfter = stopTakes;

    std::optional<bool> stopped;
    const auto began = f.scheduler.now();
    auto quit = [&]() -> Task<void> { stopped = co_await m->disconnectForApplicationTermination(); };
    // Detached because the loop below has to move the clock itself: it goes on in steps of 100 ms
    // until the task has stored its answer.
    std::move(quit()).detach();
    while (!stopped) f.scheduler.advance(100ms);
    const auto took = f.scheduler.now() - began;
    EXPECT_EQ(f.tunSession->stops, 1);
    EXPECT_TRUE(f.log.contains("stage=applicationTermination disconnect begin wasActive=1"));
    // The intent of the next launch is the one at quitting: connected.
    EXPECT_EQ(stored_intent(f), true);
    EXPECT_TRUE(m->isApplicationTerminating());
    // Memory and store differ on purpose here: the running model no longer wants the tunnel, while
    // the stored intent above still says connected.
    EXPECT_FALSE(m->userIntendsToConnect());
    if (stopTakes < 30s) {
      EXPECT_EQ(*stopped, true);
      // Looser than the 200 ms of the stop, to leave room for the model's own waiting and for the
      // 100 ms steps of the loop.
      EXPECT_LE(took, 1s);
      EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));
      EXPECT_TRUE(f.log.contains("stage=applicationTermination disconnect complete stopped=1"));
    } else {
      EXPECT_EQ(*stopped, false);
      // The clock moves in steps of 100 ms, so the end can be noticed up to one step after the
      // limit.
      EXPECT_LE(took, 30s + 100ms);
      EXPECT_GE(took, 30s);
      EXPECT_TRUE(f.log.contains("stage=applicationTermination disconnect complete stopped=0"));
    }
  }
  // Nothing running: true at once, no begin line.
  ModelFixture g;
  auto& n = prepared_tun(g).model;
  std::optional<bool> stopped;
  auto quit = [&]() -> Task<void> { stopped = co_await n->disconnectForApplicationTermination(); };
  g.run(quit());
  // There was nothing to stop, which counts as stopped, so the caller needs no special case for an
  // idle tunnel.
  EXPECT_EQ(stopped, true);
  EXPECT_FALSE(g.log.contains("stage=applicationTermination disconnect begin"));
}

// When a connected provider goes down unasked, the model looks up the last disconnect error and
// classifies it. Each row gives one answer: none, an ordinary provider failure, or a conflict with
// another extension, which is the only one that replaces the recovering state with a failure.
TEST(ProviderStops, TheLastDisconnectErrorRefinesTheFailure) {
  struct Row {
    std::optional<kit::Error> error;
    const char* line;
    bool conflict;
  };
  const Row rows[] = {
      {std::nullopt, "stage=disconnectError resolved domain=none code=0 classification=none", false},
      {kit::make_error("providerExited", "x"), "classification=providerFailure", false},
      {kit::make_error("networkExtensionConflict", "x"), "classification=conflictingExtension", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    ModelFixture f;
    auto& m = prepared_tun(f).model;
    std::move(m->setEnabled(true)).detach();
    f.scheduler.advance(1s);
    // Set before the status changes, because the change is what makes the model ask for it.
    f.tunSession->lastDisconnectError = row.error;
    f.tunSession->set_status(ProviderStatus::disconnected);  // nobody asked
    f.scheduler.run_pending();
    // 1 is the disconnected status set above and 3 the connected one before it.
    EXPECT_TRUE(f.log.contains("stage=updateState unexpectedTerminal status=1 previous=3"));
    EXPECT_TRUE(f.log.contains(row.line));
    const auto& events = m->diagnosticEvents().events();
    const bool recorded = std::any_of(events.begin(), events.end(), [](const kit::DiagnosticEvent& e) {
      return e.code == kit::DiagnosticEventCode::networkExtensionConflict;
    });
    // Checked in all rows, so an ordinary stop must also leave no conflict event in the
    // diagnostics.
    EXPECT_EQ(recorded, row.conflict);
    // The user still wants the tunnel: recovering with a reconnect
    // pending, unless the answer names a conflicting extension.
    if (row.conflict) {
      EXPECT_EQ(m->failureContext(), kit::ConnectionFailureContext::providerStoppedEarly);
      // rfind with position 0 can match only at the very start, so this is a test for the prefix
      // that leaves the rest of the sentence free.
      EXPECT_EQ(m->state().failureText.rfind("Another network extension", 0), 0u);
    } else {
      EXPECT_EQ(m->state(), TunnelState::of(Kind::recovering));
    }
    // Also true in the conflict row: the failure text is shown, yet the reconnect stays scheduled.
    EXPECT_TRUE(m->isAutomaticReconnectPending());
  }
  // An answer for a lookup that a newer stop or request replaced is stale.
  ModelFixture f;
  auto& m = prepared_tun(f).model;
  // A conflict is passed in because the table above shows it changing the state. That the model
  // stays disconnected proves the answer was dropped and not merely harmless.
  m->resolveDisconnectError(ProviderDisconnectErrorKind::conflict, "networkExtensionConflict", 0, "an older lookup");
  EXPECT_TRUE(f.log.contains("stage=disconnectError ignored reason=stale"));
  EXPECT_EQ(m->state(), TunnelState::of(Kind::disconnected));
}

// Until consent is given, both preparing and connecting end before they touch the manager or the
// activator. Accepting then runs the preparation by itself, with no further call from the test.
TEST(PrivacyConsent, GatesEveryRequestUntilAccepted) {
  // The false builds the fixture without consent, where the other tests use its default.
  ModelFixture f(false);
  auto& m = f.make();
  f.run(m.prepare());  // without consent: no store read, no manager
  EXPECT_EQ(m.state(), TunnelState::of(Kind::privacyConsentRequired));
  EXPECT_EQ(m.manager(), nullptr);
  EXPECT_TRUE(f.activator.activated.empty());
  f.run(m.setEnabled(true));
  EXPECT_EQ(m.state(), TunnelState::of(Kind::privacyConsentRequired));
  // The request is turned away before it begins, so there is no open request that would have to be
  // invalidated later.
  EXPECT_FALSE(f.log.contains("stage=connectionRequest began"));
  EXPECT_EQ(m.changeBlockedReason(), "Accept the privacy notice to make changes.");
  EXPECT_EQ(m.primaryActionTitle(), "Review privacy");

  f.run(m.acceptPrivacyDisclosure());
  EXPECT_TRUE(m.hasAcceptedPrivacyDisclosure());
  EXPECT_NE(m.manager(), nullptr);
  // Accepting makes the model ready but does not connect it; the request made before consent is
  // not remembered.
  EXPECT_EQ(m.state(), TunnelState::of(Kind::disconnected));
  EXPECT_TRUE(f.log.contains("stage=stateTransition from=privacyRequired to=preparing"));
  EXPECT_TRUE(m.canToggleConnection());
}

// Two faults of the profile that are found before the resource work begins, so no begin line is
// logged and the updating flag is not left set. They end in different contexts and so lead to
// different recovery plans.
TEST(RuntimeResources, NoActiveProfileFailsBeforeAnythingBegins) {
  ModelFixture f;
  auto& m = prepared_tun(f).model;
  m->setActiveProfile(std::nullopt);
  f.run(m->setEnabled(true));
  EXPECT_EQ(m->state(), TunnelState::failed("No profile is active."));
  EXPECT_EQ(m->failureContext(), kit::ConnectionFailureContext::profile);
  EXPECT_FALSE(f.log.contains("stage=prepareRuntimeResources begin"));
  EXPECT_FALSE(m->isUpdatingRoutingResources());
  EXPECT_EQ(m->recoveryPlan(), (kit::ConnectionRecoveryPlan{0, 1, 2}));

  // A native profile whose dialer names no node: the compiler's text, the
  // configuration context, nothing begun either.
  ModelFixture g;
  auto& n = prepared_tun(g).model;
  // A copy of the active profile is changed and set again, so all fields but nativeNodes keep the
  // fixture's values.
  auto profile = *n->activeProfile();
  profile.nativeNodes = "[]";
  n->setActiveProfile(profile);
  g.compiler->dialerError = kit::make_error("unresolvedDialerProxy", "Tokyo dials through Osaka, which is not another node of this profile.");
  g.run(n->setEnabled(true));
  // The text is the compiler's sentence, which names the nodes, followed by one that tells the
  // user what to do.
  EXPECT_EQ(n->state(), TunnelState::failed("Tokyo dials through Osaka, which is not another node of this profile. "
                                            "Edit the profile and choose a dialer from its own nodes."));
  EXPECT_EQ(n->failureContext(), kit::ConnectionFailureContext::networkConfiguration);
  EXPECT_FALSE(g.log.contains("stage=prepareRuntimeResources begin"));
}

// Calls prepareRuntimeResources directly and looks at each part of the snapshot. The loop runs it
// under both engines with the same inputs, so the key is the one part expected to differ.
TEST(RuntimeResources, TheSnapshotCarriesTheProfileToRunAndTheKeyUnderTunOnly) {
  for (auto engine : {NetworkEngineMode::tun, NetworkEngineMode::transparent}) {
    SCOPED_TRACE(static_cast<int>(engine));
    ModelFixture f;
    (void)f.defaults.set(TunnelManager::kNetworkEngineModeKey, std::string(engine_name(engine)));
    auto& m = f.make();
    f.run(m.prepare());
    auto profile = *m.activeProfile();
    kit::CustomProxyGroup group;
    group.name = "Streaming";
    profile.overrides = kit::ProfileOverride{1, {group}, {}};
    m.setActiveProfile(profile);
    m.customRules = {kit::CustomRule{}};
    // One entry of each sort: Proxy names a group and one of its members, Gone names no group in
    // the summary, and the value for Auto is not among its members. Only the first may reach the
    // snapshot.
    f.resources->saved = {{"Proxy", "Fast"}, {"Gone", "x"}, {"Auto", "removed member"}};
    kit::ProfileConfigurationSummary summary;
    summary.proxyGroups = {kit::ProxyGroupConfigurationSummary{0, "Proxy", "select", 2, {"Fast", "Slow"}, {}},
                           kit::ProxyGroupConfigurationSummary{1, "Auto", "url-test", 1, {"Fast"}, {}}};
    f.resources->summary = summary;
    f.resources->resources = {{kit::RoutingResourceKind::countryMMDB, kit::Bytes{1, 2, 3}}};
    f.resources->bundled = {kit::RoutingResourceKind::countryMMDB};

    std::optional<kit::Result<LaunchPreparation>> got;
    // Asks for global although the profile text says rule, so the mode in the snapshot can be told
    // apart from the one in the text.
    auto prepare = [&]() -> Task<void> { got = co_await m.prepareRuntimeResources(kit::RoutingMode::global); };
    f.run(prepare());
    // The stream after the assertion reads the error only when there is a result, since an
    // unfinished task leaves got empty.
    ASSERT_TRUE(got && got->ok()) << (got ? (*got).error().description : "");
    const auto& s = (*got)->snapshot;
    // Override applied first, then the optimiser for the custom rule.
    EXPECT_EQ(s.profileText, "mode: rule\n# group Streaming\n# optimized 1 0\n");
    // The requested mode travels beside the profile text, which still contains "mode: rule"; the
    // text is not rewritten to match it.
    EXPECT_EQ(s.routingMode, kit::RoutingMode::global);
    EXPECT_EQ(s.savedSelections, (kit::ProxySelections{{"Proxy", "Fast"}}));
    EXPECT_EQ(f.resources->selectionKeys, std::vector<std::string>{"mode: rule\n"});  // the stored text
    EXPECT_EQ(s.routingResources.size(), 1u);
    EXPECT_EQ(s.diagnosticLogLevel, kit::DiagnosticLogLevel::verbose);
    if (engine == NetworkEngineMode::tun) {
      EXPECT_EQ(s.fakeIPCacheKey, kit::Bytes(32, 7));
      EXPECT_EQ(f.resources->keyLoads, 1);
    } else {
      EXPECT_EQ(s.fakeIPCacheKey, std::nullopt);
      // The key is not even loaded under the transparent engine, so a key store that can't be read
      // has no bearing on this path.
      EXPECT_EQ(f.resources->keyLoads, 0);
    }
    // The payload is what a session would be given, so it must decode to the very snapshot
    // returned beside it.
    EXPECT_EQ(kit::ProviderLaunchSnapshotCodec::decode((*got)->payload).value(), s);
    EXPECT_EQ(m.routingResourceMessage(), "Routing rules are ready.");
    EXPECT_FALSE(m.isUpdatingRoutingResources());
  }
}

// Tells a step whose failure is absorbed from one whose failure ends the request: an unreadable
// log level falls back to off, while an unknown routing category stops the connection.
TEST(RuntimeResources, StepsThatFailOrAreAbsorbed) {
  // Nothing to lay over the profile: the stored text runs unchanged and
  // nothing new was installed, so the message stays as it was.
  {
    ModelFixture f;
    auto& m = prepared_tun(f).model;
    f.resources->failLogLevel = kit::make_error("corrupt", "damaged");
    std::optional<kit::Result<LaunchPreparation>> got;
    auto prepare = [&]() -> Task<void> { got = co_await m->prepareRuntimeResources(kit::RoutingMode::rule); };
    f.run(prepare());
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ((*got)->snapshot.profileText, "mode: rule\n");
    // With no custom rules the optimiser is skipped altogether, not called with an empty list.
    EXPECT_EQ(f.compiler->optimizerCalls, 0);
    EXPECT_EQ((*got)->snapshot.diagnosticLogLevel, kit::DiagnosticLogLevel::off);
    EXPECT_EQ(m->routingResourceMessage(), std::nullopt);
  }
  // A custom GEOSITE rule naming a category the database lacks: after the
  // resources, before the key.
  {
    ModelFixture f;
    auto& m = prepared_tun(f).model;
    f.resources->resources = {{kit::RoutingResourceKind::geoSite, kit::Bytes{9}}};
    // Two categories are unknown but the message names just the first, so the user is sent to one
    // rule at a time.
    f.resources->unknownCategories = {"example-cn", "other"};
    f.run(m->setEnabled(true));
    EXPECT_EQ(m->state(), TunnelState::failed("The custom rule GEOSITE,example-cn names a category that is not in the "
                                              "routing database. Edit or turn off that rule on the Rules page."));
    EXPECT_EQ(m->failureContext(), kit::ConnectionFailureContext::networkConfiguration);
    // No key was loaded, although this is the tun engine, which shows that the categories are
    // checked before the key is fetched.
    EXPECT_EQ(f.resources->keyLoads, 0);
    // The error path clears the flag as well; if it stayed set, canConnect would refuse every
    // retry.
    EXPECT_FALSE(m->isUpdatingRoutingResources());
    EXPECT_EQ(m->recoveryPlan(), (kit::ConnectionRecoveryPlan{1, 0, 1}));
  }
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// An error is turned into two things: a context, which selects the recovery plan, and a text for
// the user. Each row checks both for one error, so a new error code needs a decision on each.
TEST(FailureExplanations, ContextAndTextByErrorCase) {
  using C = kit::ConnectionFailureContext;
  // Builds the routing error through its own type, so its code and details are the ones that the
  // real resource steps would produce.
  auto resource = [](kit::RoutingResourceError::Kind kind, kit::RoutingResourceKind which) {
    kit::RoutingResourceError e;
    e.kind = kind;
    e.resource = which;
    return e.error();
  };
  using RK = kit::RoutingResourceError::Kind;
  struct Row {
    kit::Error error;
    C context;
    std::string text;
  };
  // Rows whose error text is just "x" show that the sentence is chosen by the code and the raw
  // text is dropped. In the rows for noActiveProfile and providerLaunchFailed the error's own text
  // is passed on unchanged.
  const Row rows[] = {
      {kit::make_error("noActiveProfile", "No profile is active."), C::profile, "No profile is active."},
      {resource(RK::tooOld, kit::RoutingResourceKind::geoSite), C::networkConfiguration,
       "GeoSite.dat is more than 30 days old. Update it in Profiles before connecting."},
      {resource(RK::missingRequired, kit::RoutingResourceKind::countryMMDB), C::networkConfiguration,
       "Country.mmdb is required by this profile. Add it in Profiles before connecting."},
      {resource(RK::bundledVerificationFailed, kit::RoutingResourceKind::geoSite), C::networkConfiguration,
       "The routing databases included with this app could not be verified. Reinstall Corvane and try again."},
      {kit::make_error("sharedStorageUnavailable", "x"), C::networkConfiguration,
       "Corvane could not access its shared storage. Quit and reopen the app, then try again. If the problem "
       "continues, export diagnostics."},
      {kit::make_error("keyStoreUnavailable", "x"), C::networkConfiguration,
       "Corvane could not access the profile encryption key in Keychain. Quit and reopen the app, then try again. If "
       "the problem continues, export diagnostics."},
      {tunnel_errors::providerSessionUnavailable(), C::providerStoppedEarly,
       "Connect the network extension before selecting a proxy."},
      {kit::make_error("providerLaunchFailed", "The provider could not be run."), C::providerStoppedEarly,
       "The provider could not be run."},
      // A device node this user may not open: an administrator's fix, or the
      // other engine; setting the permissions up again does not help.
      {kit::make_error("tunDeviceNotAccessible", "/dev/net/tun cannot be opened: Permission denied"),
       C::deviceUnavailable,
       "The device /dev/net/tun is not accessible to this user. Ask an administrator to make it usable (for example: "
       "sudo chmod 0666 /dev/net/tun), or switch the network engine to Transparent, then connect."},
      {kit::make_error("tunPermissionDenied", "The TUN device cannot be created: Operation not permitted"),
       C::networkConfiguration,
       "The TUN engine is not allowed to create its network device on this computer. Choose Set Up Permissions "
       "Again, or switch the network engine to Transparent, then connect."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.code);
    EXPECT_EQ(failure_context_of(row.error), row.context);
    EXPECT_EQ(describe_connection_error(row.error).description, row.text);
  }
  // After a switch to TUN went back to Transparent, that engine runs: the
  // step left is the one that makes TUN usable, not a switch already made.
  const std::pair<const char*, const char*> rolledBack[] = {
      {"tunDeviceNotAccessible",
       "The device /dev/net/tun is not accessible to this user. Ask an administrator to make it usable (for example: "
       "sudo chmod 0666 /dev/net/tun), then switch to TUN again."},
      {"tunPermissionDenied",
       "The TUN engine is not allowed to create its network device on this computer. Choose Set Up Permissions "
       "Again, then switch to TUN again."},
  };
  for (const auto& [code, text] : rolledBack) {
    SCOPED_TRACE(code);
    // The second argument says that the switch to TUN was rolled back. It changes only the closing
    // advice: for tunPermissionDenied, "or switch the network engine to Transparent, then connect"
    // becomes "then switch to TUN again". The error text is "x", so the device path in the first
    // sentence does not come from it.
    EXPECT_EQ(describe_connection_error(kit::make_error(code, "x"), true).description, text);
  }
}

}  // namespace
}  // namespace app

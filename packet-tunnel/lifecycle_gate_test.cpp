/*
 * Drives one EngineLifecycleGate per test through admission, stop, join, retirement and relaunch,
 * with the engine, the shutdown, the clock and the process exit replaced by fakes. An engine here
 * is just a CompletionGroup: it counts as running from enter() until leave(), and the gate sees it
 * once it is attached to an admitted generation. Tests check the returned values and the phase,
 * and also the captured log lines, so the wording of those lines is part of what they fix.
 */
#include "packet-tunnel/engine_lifecycle_gate.h"

#include <gtest/gtest.h>

#include <limits>

#include "packet-tunnel/testing/captured_log.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using Kind = EngineLifecycleGate::Admission::Kind;
using Phase = kit::EngineLifecyclePhase;

// The gate comes last because its actions copy `clock` and write to the other members through
// `this`: those must exist before it and outlive it.
struct GateFixture {
  std::shared_ptr<kit::ManualScheduler> clock = std::make_shared<kit::ManualScheduler>();
  int shutdowns = 0;
  std::optional<int> exit_status;
  std::shared_ptr<CompletionGroup> engine;  // left by the fake shutdown
  EngineLifecycleGate gate{EngineLifecycleGate::Actions{
      [this] {
        ++shutdowns;
        // The fake engine ends inside the shutdown call itself. A test that never started one has
        // no group, hence the check.
        if (engine) engine->leave();
      },
      [] { return std::int64_t{4096}; }, [this](int status) { exit_status = status; }, clock}};

  // Admits a generation and attaches an entered completion to it.
  std::uint64_t running_engine() {
    auto admission = gate.admit(1s);
    EXPECT_EQ(admission.kind, Kind::admitted);
    engine = CompletionGroup::make();
    // Entered before it is attached, so the gate is given a group that still has something
    // outstanding.
    engine->enter();
    gate.attachCompletion(engine, admission.generation);
    return admission.generation;
  }
};

TEST(EngineLifecycleGate, FirstAdmissionWritesOnlyTheAdmittedLine) {
  testing::CapturedLog log;
  GateFixture f;
  auto admission = f.gate.admit(1s);
  EXPECT_EQ(admission.kind, Kind::admitted);
  EXPECT_EQ(admission.generation, 1u);
  // Compares the whole log, so an extra line, such as one about waiting for or retiring an earlier
  // generation, fails the test too.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"stage=engineLifecycle admitted generation=1"});
  EXPECT_EQ(f.gate.phase(), Phase::running(1));
}

TEST(EngineLifecycleGate, StopRequestsGiveOneHandlePerGeneration) {
  testing::CapturedLog log;
  GateFixture f;
  auto g = f.running_engine();
  // The first request moves the phase to stopping and yields the handle. A repeat, another
  // generation (7) and no generation (logged as 0) each yield nothing and leave only a log line.
  auto handle = f.gate.requestStop(g);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->generation, g);
  EXPECT_EQ(f.gate.phase(), Phase::stopping(g));
  EXPECT_FALSE(f.gate.requestStop(g));
  EXPECT_TRUE(log.contains("stage=engineLifecycle stopAlreadyInFlight generation=1"));
  EXPECT_FALSE(f.gate.requestStop(7));
  EXPECT_TRUE(log.contains("stage=engineLifecycle stopIgnored requested=7 live=1"));
  EXPECT_FALSE(f.gate.requestStop(std::nullopt));
  EXPECT_TRUE(log.contains("stage=engineLifecycle stopIgnored requested=0 live=1"));

  // The join waits for the engine, then retires its generation.
  f.engine->leave();
  // The engine has already left, so the join can finish. The manual clock has not moved, which
  // gives the 0.0 seconds below, and 4096 is what the fixture's memory action returns.
  f.gate.scheduleJoin(*handle);
  f.gate.wait_for_joins();
  EXPECT_EQ(f.gate.phase(), Phase::idle());
  EXPECT_TRUE(log.contains("stage=stopCore joined generation=1 durationSeconds=0.0"));
  EXPECT_TRUE(log.contains("stage=engineLifecycle retired generation=1 releasedBytes=4096"));
}

TEST(EngineLifecycleGate, StopBeforeTheEngineWasSubmittedReturnsToIdle) {
  testing::CapturedLog log;
  GateFixture f;
  // Admitted, but with no completion attached: there is no engine to join, so the stop gives no
  // handle and goes straight to idle.
  auto g = f.gate.admit(1s).generation;
  EXPECT_FALSE(f.gate.requestStop(g));
  EXPECT_EQ(f.gate.phase(), Phase::idle());
  EXPECT_TRUE(log.contains("stage=engineLifecycle stopBeforeEngineStarted generation=1"));
  f.gate.abandon(g);  // nothing left to abandon
  EXPECT_FALSE(log.contains("abandoned"));
}

TEST(EngineLifecycleGate, AdmissionWaitsForTheStoppingGenerationOrTimesOut) {
  testing::CapturedLog log;
  GateFixture f;
  auto g = f.running_engine();
  auto handle = f.gate.requestStop(g);
  // The engine does not return: the hand-off times out and the phase stays.
  auto stuck = f.gate.admit(20ms);
  EXPECT_EQ(stuck.kind, Kind::handoffTimedOut);
  EXPECT_EQ(stuck.generation, g);
  EXPECT_EQ(f.gate.phase(), Phase::stopping(g));
  EXPECT_TRUE(log.contains("stage=engineLifecycle awaitingStop generation=1"));
  EXPECT_TRUE(log.contains("stage=engineLifecycle handoffTimedOut generation=1"));
  // Once it returned, the next admission retires it and admits g + 1.
  f.engine->leave();
  // No join was scheduled in this test, so the retirement logged below comes from the admission's
  // own wait.
  auto next = f.gate.admit(1s);
  EXPECT_EQ(next.kind, Kind::admitted);
  EXPECT_EQ(next.generation, g + 1);
  EXPECT_TRUE(log.contains("stage=engineLifecycle retired generation=1"));
}

TEST(EngineLifecycleGate, ResidualRunningEngineIsShutDownByTheAdmission) {
  testing::CapturedLog log;
  GateFixture f;
  auto g = f.running_engine();
  // No stop was requested, so the admission meets a generation still running. The fixture's
  // shutdown makes the engine leave, which lets the same call go on and admit g + 1.
  auto next = f.gate.admit(1s);
  EXPECT_EQ(f.shutdowns, 1);
  EXPECT_EQ(next.kind, Kind::admitted);
  EXPECT_EQ(next.generation, g + 1);
  EXPECT_TRUE(log.contains("stage=engineLifecycle residualRunningEngineDetected liveGeneration=1"));
}

TEST(EngineLifecycleGate, GenerationsWrapToOneAndUnexpectedRetirement) {
  testing::CapturedLog log;
  GateFixture f;
  // With the counter at its maximum, adding one gives 0, which the gate skips: the next generation
  // is 1.
  f.gate.set_generation_counter(std::numeric_limits<std::uint64_t>::max());
  auto g = f.running_engine();
  EXPECT_EQ(g, 1u);
  f.gate.retiredUnexpectedly(99);  // another generation: nothing
  EXPECT_EQ(f.gate.phase(), Phase::running(1));
  f.gate.retiredUnexpectedly(1);
  EXPECT_EQ(f.gate.phase(), Phase::idle());
  EXPECT_TRUE(log.contains("stage=engineLifecycle retiredUnexpectedly generation=1 releasedBytes=4096"));
}

TEST(EngineLifecycleGate, RelaunchEndsTheProcessOneSecondLater) {
  testing::CapturedLog log;
  GateFixture f;
  f.gate.scheduleRelaunch("engineHandoffTimedOut");
  EXPECT_TRUE(log.contains("stage=engineLifecycle relaunchScheduled reason=engineHandoffTimedOut delayMilliseconds=1000"));
  // 999 ms and then 1 ms pin the delay to exactly 1000 ms. The optional tells "not ended yet" from
  // an exit with status 0.
  f.clock->advance(999ms);
  EXPECT_FALSE(f.exit_status);
  f.clock->advance(1ms);
  ASSERT_TRUE(f.exit_status);
  EXPECT_EQ(*f.exit_status, 0);
  EXPECT_TRUE(log.contains("stage=engineLifecycle relaunching reason=engineHandoffTimedOut"));
}

}  // namespace
}  // namespace corvane::tunnel

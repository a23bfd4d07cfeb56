/*
 * Checks the reconnect policies as pure functions of their arguments, with no clock, network or
 * running tunnel. The first test covers the limit on automatic retries and their delays, the
 * second the step chosen for a restore at startup and its back-off.
 */
#include <gtest/gtest.h>

#include "desktop/model/lifecycle/reconnect_policies.h"

namespace app {
namespace {

TEST(ReconnectPolicies, AutomaticReconnectIsBoundedAndOnlyForAWantedTunnel) {
  using P = ProviderAutoReconnectPolicy;
  // Attempts count from 0, so 0 and 2 are allowed and 3 is the first one refused; delay() likewise
  // has no value for 3.
  EXPECT_TRUE(P::shouldReconnect(true, true, 0));
  EXPECT_TRUE(P::shouldReconnect(true, true, 2));
  EXPECT_FALSE(P::shouldReconnect(true, true, 3));
  EXPECT_FALSE(P::shouldReconnect(true, false, 0));
  EXPECT_FALSE(P::shouldReconnect(false, true, 0));
  EXPECT_EQ(P::delay(0), 2.0);
  EXPECT_EQ(P::delay(2), 10.0);
  EXPECT_EQ(P::delay(3), std::nullopt);
  EXPECT_EQ(P::delay(-1), std::nullopt);
}

TEST(ReconnectPolicies, RestoreStepsFollowTheSnapshotsFacts) {
  using P = StartupConnectionRestorePolicy;
  using K = P::Step::Kind;
  // The baseline snapshot leads to an attempt, so each later row shows what its own single change
  // does to the step.
  P::Snapshot ready;
  ready.wasConnectedBeforeTermination = true;
  ready.isNetworkSatisfied = true;
  ready.canAttempt = true;
  struct Row {
    const char* name;
    void (*change)(P::Snapshot&);
    P::Step expected;
  };
  const Row rows[] = {
      {"ready", [](P::Snapshot&) {}, P::Step::of(K::attemptRestore)},
      {"terminating", [](P::Snapshot& s) { s.isApplicationTerminating = true; }, P::Step::finish(P::FinishReason::terminating)},
      {"revoked", [](P::Snapshot& s) { s.wasConnectedBeforeTermination = false; }, P::Step::finish(P::FinishReason::intentRevoked)},
      {"connected", [](P::Snapshot& s) { s.isConnected = true; }, P::Step::finish(P::FinishReason::connected)},
      {"budget", [](P::Snapshot& s) { s.elapsedSeconds = 120; }, P::Step::finish(P::FinishReason::budgetExhausted)},
      {"attempts", [](P::Snapshot& s) { s.attempts = 3; }, P::Step::finish(P::FinishReason::attemptsExhausted)},
      {"network", [](P::Snapshot& s) { s.isNetworkSatisfied = false; }, P::Step::of(K::waitForNetwork)},
      {"busy", [](P::Snapshot& s) { s.canAttempt = false; }, P::Step::of(K::waitForReadiness)},
      {"reconnect", [](P::Snapshot& s) { s.isReconnectPending = true; }, P::Step::of(K::waitForReadiness)},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps one row's change from leaking into the next.
    auto s = ready;
    row.change(s);
    EXPECT_EQ(P::nextStep(s), row.expected) << row.name;
  }
  // Back-off grows and never runs past the budget.
  EXPECT_EQ(P::backoffDelay(1, 0), 3.0);
  EXPECT_EQ(P::backoffDelay(2, 10), 6.0);
  // At 118 seconds only 2 of the 120 remain, so the delay is cut from 6 to 2.
  EXPECT_EQ(P::backoffDelay(2, 118), 2.0);
  EXPECT_EQ(P::backoffDelay(3, 10), std::nullopt);
  EXPECT_EQ(P::backoffDelay(1, 120), std::nullopt);
}

}  // namespace
}  // namespace app

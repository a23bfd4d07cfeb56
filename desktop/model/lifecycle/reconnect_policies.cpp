/*
 * Decides whether and when to connect again, for a provider that stopped and for the restore at
 * launch, and names the restore's results as text. The functions keep no state: the caller counts
 * attempts and elapsed time and passes them in on each call.
 */
#include "desktop/model/lifecycle/reconnect_policies.h"

#include <algorithm>

namespace app {

bool ProviderAutoReconnectPolicy::shouldReconnect(bool terminationWasUnexpected, bool userWantsConnection,
                                                  std::int64_t attempt) {
  // Attempts count from 0, so 0, 1 and 2 pass and 3 is refused, the same range in which `delay`
  // has a value.
  return terminationWasUnexpected && userWantsConnection && attempt >= 0 && attempt < kMaximumAttempts;
}

std::optional<double> ProviderAutoReconnectPolicy::delay(std::int64_t attempt) {
  if (attempt < 0 || attempt >= kMaximumAttempts) return std::nullopt;
  return kDelaySeconds[attempt];
}

StartupConnectionRestorePolicy::Step StartupConnectionRestorePolicy::nextStep(const Snapshot& s) {
  using Kind = Step::Kind;
  // The first match wins. Reasons to finish come before the waits, so a network that stays away
  // cannot hold the restore beyond its budget.
  if (s.isApplicationTerminating) return Step::finish(FinishReason::terminating);
  if (!s.wasConnectedBeforeTermination) return Step::finish(FinishReason::intentRevoked);
  // Tested ahead of the limits: a connection made on the last attempt finishes as connected, not
  // as attemptsExhausted.
  if (s.isConnected) return Step::finish(FinishReason::connected);
  if (s.elapsedSeconds >= budgetSeconds) return Step::finish(FinishReason::budgetExhausted);
  if (s.attempts >= maximumAttempts) return Step::finish(FinishReason::attemptsExhausted);
  if (!s.isNetworkSatisfied) return Step::of(Kind::waitForNetwork);
  if (!s.canAttempt || s.isReconnectPending) return Step::of(Kind::waitForReadiness);
  return Step::of(Kind::attemptRestore);
}

std::optional<double> StartupConnectionRestorePolicy::backoffDelay(std::int64_t afterAttempts, double elapsed) {
  // 3 s, then 6 s, then 12 s; never past the budget.
  if (afterAttempts <= 0 || afterAttempts >= maximumAttempts) return std::nullopt;
  const double left = budgetSeconds - elapsed;
  if (left <= 0) return std::nullopt;
  // One failed attempt gives 3 s and two give 6 s; with 118 s elapsed, the 2 s left are returned
  // instead.
  const double wanted = 3.0 * static_cast<double>(1 << (afterAttempts - 1));
  return std::min(wanted, left);
}

std::string_view finish_reason_name(StartupConnectionRestorePolicy::FinishReason reason) {
  using R = StartupConnectionRestorePolicy::FinishReason;
  switch (reason) {
    case R::connected: return "connected";
    case R::intentRevoked: return "intentRevoked";
    case R::terminating: return "terminating";
    case R::budgetExhausted: return "budgetExhausted";
    case R::attemptsExhausted: return "attemptsExhausted";
  }
  // Reached only by a value outside the enumerators.
  return "connected";
}

std::string_view attempt_outcome_name(StartupConnectionRestorePolicy::AttemptOutcome outcome) {
  using O = StartupConnectionRestorePolicy::AttemptOutcome;
  switch (outcome) {
    case O::connected: return "connected";
    case O::notConnected: return "notConnected";
    case O::cancelled: return "cancelled";
    case O::timedOut: return "timedOut";
  }
  return "notConnected";
}

}  // namespace app

// The restore of a connection at launch: when the stored intent says the
// user was connected when the application last closed, one run per
// process asks the restore policy on every pass what to do (finish, wait
// for the network, wait until the model can take an attempt, or make one
// ordinary connect request), within a budget of 120 seconds.
#include "desktop/model/lifecycle/network_path.h"
#include "desktop/model/lifecycle/reconnect_policies.h"
#include "desktop/model/runtime/sleep.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;
using Policy = StartupConnectionRestorePolicy;

constexpr Duration kRestorePassPause = 500ms;
// At one poll every 250 ms, the 20 second limit allows about 80 polls for one attempt.
constexpr Duration kRestoreOutcomePoll = 250ms;
constexpr Duration kRestoreOutcomeLimit = 20s;

std::string restore_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

// A store that fails to load or holds nothing counts as not connected. The store is read on each
// call, so an intent released during a restore shows up on the next pass.
bool TunnelManager::wasConnectedBeforeTermination() const {
  auto stored = connectionIntentStore_.load();
  return stored.ok() && stored->has_value() && (*stored)->wantsConnection;
}

// Tells whether a connect request could be taken right now. A false answer is temporary as far as
// the restore run is concerned: the value is only put in the snapshot and worked out again on the
// next pass.
bool TunnelManager::canAttemptStartupRestore() const {
  if (!hasAcceptedPrivacyDisclosure_) return false;
  if (!activeProfile_) return false;
  if (systemExtensionApprovalRequired_) return false;
  // Asks the provider itself, since it may be running while the model's state does not show it
  // yet.
  if (isProviderRunning()) return false;
  const auto k = state_.kind;
  if (k == Kind::loading || k == Kind::connecting || k == Kind::recovering || k == Kind::disconnecting) return false;
  const auto& op = operations();
  if (op.isImportingProfile || op.isUpdatingProfiles || isUpdatingRoutingResources_ || op.isUpdatingBypassPolicy ||
      op.isUpdatingDNSRuntimePolicy || op.isUpdatingRoutingMode || isSwitchingNetworkEngine_) {
    return false;
  }
  return proxySelectionRequests_.empty();
}

// Starts the run detached and returns without waiting for it. The once-per-process flag is set
// only after the stored intent has been found, so a call that finds no intent does not use up the
// single run.
Task<void> TunnelManager::beginStartupRestoreIfNeeded() {
  if (!wasConnectedBeforeTermination()) {
    log().info("stage=startup autoReconnect skipped reason=wasNotConnectedBeforeTermination");
    co_return;
  }
  if (hasBegunStartupRestore_) {
    log().info("stage=startup autoReconnect skipped reason=alreadyRestoredThisLaunch");
    co_return;
  }
  hasBegunStartupRestore_ = true;
  cancelStartupRestore("newStartupCycle");
  startupRestore_.emplace();
  runStartupRestore(startupRestore_->token()).detach();
}

// The running coroutine keeps its own token, so dropping the source here does not hide the
// cancellation: the run sees it at its next check or when its sleep ends early. With no run under
// way this does nothing and logs nothing.
void TunnelManager::cancelStartupRestore(std::string_view reason) {
  if (!startupRestore_) return;
  log().info("stage=startupRestore cancel reason=" + std::string(reason));
  startupRestore_->cancel();
  startupRestore_.reset();
}

Task<void> TunnelManager::runStartupRestore(CancellationToken cancel) {
  auto alive = alive_;
  log().info("stage=startupRestore begin wasConnectedBeforeTermination=true maxAttempts=" +
             std::to_string(Policy::maximumAttempts) + " budgetSeconds=" + fixed_text(Policy::budgetSeconds, 6));
  const auto start = scheduler_.now();
  // Reads the scheduler through this, so it may be called after an await only once the alive flag
  // has been checked.
  auto elapsed = [this, start] { return std::chrono::duration<double>(scheduler_.now() - start).count(); };
  std::int64_t attempts = 0;
  std::optional<Policy::Step> previousWait;

  while (true) {
    if (cancel.cancelled()) {
      log().info("stage=startupRestore aborted reason=cancelled");
      co_return;
    }
    // The snapshot is built afresh on each pass, because state, network and stored intent can all
    // change while the run sleeps. The attempt count and the start time are what carry over.
    Policy::Snapshot snapshot;
    snapshot.attempts = attempts;
    snapshot.wasConnectedBeforeTermination = wasConnectedBeforeTermination();
    snapshot.isApplicationTerminating = isApplicationTerminating_;
    snapshot.isConnected = state_.is(Kind::connected);
    snapshot.isNetworkSatisfied = networkPathSatisfied_();
    snapshot.canAttempt = canAttemptStartupRestore();
    // Lets the policy see that the automatic reconnect already has an attempt scheduled, which
    // would otherwise compete with this run.
    snapshot.isReconnectPending = automaticReconnect_.has_value();
    snapshot.elapsedSeconds = elapsed();
    const auto step = Policy::nextStep(snapshot);

    using StepKind = Policy::Step::Kind;
    if (step.kind == StepKind::waitForNetwork || step.kind == StepKind::waitForReadiness) {
      // A wait is logged when it begins or changes, not on each pass; at one pass per 500 ms a
      // long wait would write two lines a second.
      if (!previousWait || !(*previousWait == step)) {
        auto* connection = manager_ ? manager_->connection() : nullptr;
        const bool permitsStart = !connection || provider_stopped(connection->status());
        log().info(std::string("stage=startupRestore waiting for=") +
                   (step.kind == StepKind::waitForNetwork ? "network" : "readiness") +
                   " attempts=" + std::to_string(attempts) + " elapsed=" + fixed_text(elapsed(), 1) +
                   " isPreparing=" + restore_bool(isPreparing_) + " profile=" + restore_bool(activeProfile_.has_value()) +
                   " approvalRequired=" + restore_bool(systemExtensionApprovalRequired_) +
                   " permitsStart=" + restore_bool(permitsStart) +
                   " reconnectPending=" + restore_bool(automaticReconnect_.has_value()) +
                   " state=" + std::string(event_code_text(state_.kind)));
      }
      previousWait = step;
      const bool slept = co_await sleep_for(scheduler_, kRestorePassPause, cancel);
      if (!slept || !*alive) co_return;
      continue;
    }

    if (step.kind == StepKind::attemptRestore) {
      // The log numbers attempts from zero, while the count given to the backoff already includes
      // this one: after the first attempt the log says 0 and backoffDelay receives 1.
      const auto attempt = attempts++;
      log().info("stage=startupRestore attempt=" + std::to_string(attempt) +
                 " triggering restore elapsed=" + fixed_text(elapsed(), 1));
      // This request is not marked automatic, unlike the one in attemptAutomaticReconnect. Its
      // return does not mean the tunnel is up, so the outcome is read from the state afterwards.
      co_await setEnabled(true, false);
      if (!*alive) co_return;
      const auto outcome = co_await awaitStartupRestoreOutcome(cancel);
      if (!*alive) co_return;
      log().info("stage=startupRestore attempt=" + std::to_string(attempt) +
                 " outcome=" + std::string(attempt_outcome_name(outcome)) +
                 " state=" + std::string(event_code_text(state_.kind)));
      // A successful attempt usually ends the run here, because updateState cancels the restore as
      // soon as the provider reports connected.
      if (cancel.cancelled()) co_return;
      if (outcome != Policy::AttemptOutcome::connected) {
        // No delay means no pause: the next pass begins at once and the policy decides there
        // whether to finish.
        if (auto delay = Policy::backoffDelay(attempts, elapsed())) {
          const auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*delay));
          const bool slept = co_await sleep_for(scheduler_, wait, cancel);
          if (!slept || !*alive) co_return;
        }
      }
      // Forgotten so that a wait following the attempt is logged again, even if it equals the one
      // before it.
      previousWait.reset();
      continue;
    }

    log().info("stage=startupRestore finished reason=" + std::string(finish_reason_name(step.reason)) +
               " attempts=" + std::to_string(attempts) + " elapsed=" + fixed_text(elapsed(), 1) +
               " state=" + std::string(event_code_text(state_.kind)));
    // The run is over, so its source is dropped; a later cancelStartupRestore then finds nothing
    // to cancel.
    startupRestore_.reset();
    // Out of attempts or time with the failure standing: nothing retries it.
    const bool exhausted = step.reason == Policy::FinishReason::attemptsExhausted ||
                           step.reason == Policy::FinishReason::budgetExhausted;
    // Only a standing failure gives up the intent. The release also stores it, unless the
    // application is terminating, so the next launch does not begin a restore for it.
    if (exhausted && state_.is(Kind::failed)) releaseConnectIntent("restoreExhausted");
    co_return;
  }
}

// Polls the state until it settles. Connected is tested first, so a tunnel that came up counts
// even if the limit was reached or a cancel arrived in the meantime.
Task<StartupConnectionRestorePolicy::AttemptOutcome> TunnelManager::awaitStartupRestoreOutcome(
    CancellationToken cancel) {
  auto alive = alive_;
  const auto start = scheduler_.now();
  while (true) {
    const auto k = state_.kind;
    if (k == Kind::connected) co_return Policy::AttemptOutcome::connected;
    // Any state outside these three is taken as settled, disconnecting included.
    if (k != Kind::loading && k != Kind::connecting && k != Kind::recovering) co_return Policy::AttemptOutcome::notConnected;
    // Running out of time ends only the waiting, not the connect attempt. If the state is still
    // connecting, canAttemptStartupRestore keeps answering false on the passes that follow.
    if (scheduler_.now() - start >= kRestoreOutcomeLimit) co_return Policy::AttemptOutcome::timedOut;
    if (cancel.cancelled() || isApplicationTerminating_) co_return Policy::AttemptOutcome::cancelled;
    const bool slept = co_await sleep_for(scheduler_, kRestoreOutcomePoll, cancel);
    // Also returned when the model is gone, which is why the caller checks its alive flag before
    // looking at the outcome.
    if (!slept || !*alive) co_return Policy::AttemptOutcome::cancelled;
  }
}

}  // namespace app

/*
 * Switches engines through four callbacks, using one attempt routine for both the new engine and
 * the rollback. Cancellation is cooperative: cancel() only sets a flag, which is read between
 * steps, so a callback already running finishes first.
 */
#include "desktop/model/tunnel/network_engine_reconnect_coordinator.h"

#include "desktop/model/runtime/co_try.h"
#include "desktop/model/tunnel/tunnel_state.h"

namespace app {

kit::Result<void> NetworkEngineReconnectCoordinator::checkActive() const {
  if (cancelled_) return tunnel_errors::cancelled();
  return kit::ok();
}

// The references point at parameters held in run's frame, which stays alive while it awaits this
// task.
Task<kit::Result<void>> NetworkEngineReconnectCoordinator::attempt(const Prepare& prepare, const Start& start,
                                                                   const WaitUntilConnected& wait, bool rollback) {
  auto prepared = co_await prepare(rollback);
  if (!prepared.ok()) co_return std::move(prepared).error();
  APP_CO_TRY_VOID(checkActive());
  APP_CO_TRY_VOID(start());
  bool connected = co_await wait();
  // Checked before the answer is used, so a cancel during the wait is reported as such and not as
  // a timeout, even if the engine connected.
  APP_CO_TRY_VOID(checkActive());
  if (!connected) {
    co_return kit::make_error("networkEngineDidNotConnect", "The network engine did not connect in time.");
  }
  co_return kit::ok();
}

Task<kit::Result<NetworkEngineReconnectCoordinator::Outcome>> NetworkEngineReconnectCoordinator::run(
    Stop stop, Prepare prepare, Start start, WaitUntilConnected waitUntilConnected) {
  // A cancel that came while no switch ran belongs to no switch.
  cancelled_ = false;
  co_await stop();
  APP_CO_TRY_VOID(checkActive());

  auto forward = co_await attempt(prepare, start, waitUntilConnected, false);
  if (forward.ok()) co_return Outcome::switched;
  // A cancelled switch must not go on to start the previous engine.
  if (forward.error().code == "cancelled") co_return std::move(forward).error();

  // The new engine may be half up: stop it before the previous one starts.
  co_await stop();
  APP_CO_TRY_VOID(checkActive());
  auto back = co_await attempt(prepare, start, waitUntilConnected, true);
  if (back.ok()) co_return Outcome::restoredPrevious;
  if (back.error().code == "cancelled") co_return std::move(back).error();
  // Carries the description of the forward error; the rollback's own is dropped.
  co_return kit::make_error("networkEngineRollbackFailed",
                            "Neither network engine could connect: " + forward.error().description);
}

}  // namespace app

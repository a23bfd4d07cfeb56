/*
 * Readies the tunnel before the optional hook runs on it, and counts a provider as active in every
 * status ranked above disconnected.
 */
#include "desktop/app/corvane/tunnel_termination.h"

namespace app {

Task<void> TunnelTermination::prepare() {
  co_await tunnel_.prepare();
  if (afterPrepare_) co_await afterPrepare_(tunnel_);
}

bool TunnelTermination::isProviderActive() const {
  const auto& manager = tunnel_.manager();
  return manager && manager->connection() &&
         status_raw(manager->connection()->status()) > status_raw(ProviderStatus::disconnected);
}

}  // namespace app

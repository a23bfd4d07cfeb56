// The recording level of the diagnostic log: stored under the application
// group, where every provider start reads it, applied to the application's
// own log, and sent at once to a connected provider, which applies it to
// its own log and its engine's.
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/codecs/diagnostic_log.h"

namespace app {

void TunnelManager::setDiagnosticLogLevel(kit::DiagnosticLogLevel level) {
  // A store that cannot be written leaves only this session's change; the
  // level still reaches the running provider below.
  if (runtimeResources_) (void)runtimeResources_->saveDiagnosticLogLevel(level);
  if (auto center = kit::DiagnosticLogCenter::current()) center->applyLevelOverride(level);
  if (!state_.is(TunnelState::Kind::connected)) return;
  // Bound to the connection in force now: a provider that restarts before
  // the send refuses it, and its new start carries the stored level.
  sendDiagnosticLogLevel(level).detach();
}

Task<void> TunnelManager::sendDiagnosticLogLevel(kit::DiagnosticLogLevel level) {
  auto alive = alive_;
  auto client = ProviderMessageClient::guarded(*this);
  auto sent = co_await client.setDiagnosticLogLevel(level);
  if (!*alive) co_return;
  if (!sent.ok()) log().error("stage=setDiagnosticLogLevel failed error=" + sent.error().description);
}

}  // namespace app

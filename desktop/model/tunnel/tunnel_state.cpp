#include "desktop/model/tunnel/tunnel_state.h"

namespace app {

std::string_view state_name(TunnelState::Kind kind) {
  using K = TunnelState::Kind;
  switch (kind) {
    case K::failed: return "failed";
    case K::privacyConsentRequired: return "privacyConsentRequired";
    case K::loading: return "loading";
    case K::disconnected: return "disconnected";
    case K::connecting: return "connecting";
    case K::connected: return "connected";
    case K::recovering: return "recovering";
    case K::disconnecting: return "disconnecting";
  }
  return "unknown";
}

namespace tunnel_errors {
kit::Error invalidProtocolConfiguration() {
  return kit::make_error("invalidProtocolConfiguration",
                         "The saved network configuration is not a configuration of this application's providers.");
}
kit::Error duplicateConfigurations() {
  return kit::make_error("duplicateConfigurations",
                         "More than one saved network configuration exists for this network engine. Remove the extra "
                         "configurations and try again.");
}
kit::Error configurationDidNotPersist() {
  return kit::make_error("configurationDidNotPersist", "The network configuration could not be saved.");
}
kit::Error providerMessageTimedOut() {
  return kit::make_error("providerMessageTimedOut",
                         "The network extension did not answer the proxy selection request in time.");
}
kit::Error providerReplyMissing() {
  return kit::make_error("providerReplyMissing", "The network extension returned no proxy selection response.");
}
kit::Error providerSelectorUnavailable() {
  return kit::make_error("providerSelectorUnavailable", "This profile does not expose selectable proxy members.");
}
kit::Error providerSessionUnavailable() {
  return kit::make_error("providerSessionUnavailable", "Connect the network extension before selecting a proxy.");
}
kit::Error noResponsiveProxy() {
  return kit::make_error("noResponsiveProxy", "No proxy node in the active route passed the connection check.");
}
kit::Error cancelled() { return kit::make_error("cancelled", "The operation was cancelled."); }
}  // namespace tunnel_errors

}  // namespace app

/*
 * Turns a TunnelState kind into its two texts, a readable case name and a diagnostic event, and
 * builds the model's errors. An error pairs a fixed code, which callers and tests compare, with a
 * sentence for the user, so the wording can change freely while the code cannot.
 */
#include "desktop/model/tunnel/tunnel_state.h"

namespace app {

std::string_view state_name(TunnelState::Kind kind) {
  using K = TunnelState::Kind;
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // without a name. The return after it covers a value outside the enumeration.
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

kit::DiagnosticEventCode event_code(TunnelState::Kind kind) {
  using K = TunnelState::Kind;
  using E = kit::DiagnosticEventCode;
  // Events are named by what happened, so they differ from the state names: connecting logs as
  // connectRequested and connected as providerReady. Tests look for these texts in log lines.
  switch (kind) {
    case K::failed: return E::providerFailed;
    case K::privacyConsentRequired: return E::privacyRequired;
    case K::loading: return E::preparing;
    case K::disconnected: return E::disconnected;
    case K::connecting: return E::connectRequested;
    case K::connected: return E::providerReady;
    case K::recovering: return E::networkRecovering;
    case K::disconnecting: return E::disconnectRequested;
  }
  // A value outside the enumeration is reported like loading, so the two look the same in a log.
  return E::preparing;
}

namespace tunnel_errors {
kit::Error invalidProtocolConfiguration() {
  return kit::make_error("invalidProtocolConfiguration", "The saved network extension configuration is invalid.");
}
kit::Error duplicateConfigurations() {
  return kit::make_error("duplicateConfigurations",
                         "Multiple Corvane network extension configurations were found. Remove the duplicate in System "
                         "Settings and try again.");
}
kit::Error configurationDidNotPersist() {
  return kit::make_error("configurationDidNotPersist",
                         "The selected routing mode could not be saved to the network extension configuration.");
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
// Only the text varies here. All failures built this way share one code, so a caller cannot tell
// their causes apart by code.
kit::Error localizedConnectionError(std::string message) {
  return kit::make_error("localizedConnectionError", std::move(message));
}
kit::Error cancelled() { return kit::make_error("cancelled", "The operation was cancelled."); }
}  // namespace tunnel_errors

}  // namespace app

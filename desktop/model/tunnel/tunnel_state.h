#pragma once

#include <string>
#include <string_view>

#include "kit/codecs/diagnostic_report.h"
#include "kit/core/error.h"

namespace app {

// The connection state every view shows. `failed` carries its text; the
// other cases carry nothing.
struct TunnelState {
  enum class Kind { failed, privacyConsentRequired, loading, disconnected, connecting, connected, recovering, disconnecting };

  Kind kind = Kind::loading;
  std::string failureText;

  static TunnelState of(Kind kind) { return TunnelState{kind, {}}; }
  static TunnelState failed(std::string text) { return TunnelState{Kind::failed, std::move(text)}; }

  bool is(Kind k) const { return kind == k; }
  bool operator==(const TunnelState&) const = default;
};

// The case name, for people reading a command's output.
std::string_view state_name(TunnelState::Kind kind);
// The diagnostic event of a state; its raw value is how every log line
// shows a state.
kit::DiagnosticEventCode event_code(TunnelState::Kind kind);
inline std::string_view event_code_text(TunnelState::Kind kind) { return kit::raw_value(event_code(kind)); }

// The model's own errors, by the case names callers branch on.
namespace tunnel_errors {
kit::Error invalidProtocolConfiguration();
kit::Error duplicateConfigurations();
kit::Error configurationDidNotPersist();
kit::Error providerMessageTimedOut();
kit::Error providerReplyMissing();
kit::Error providerSelectorUnavailable();
kit::Error providerSessionUnavailable();
kit::Error noResponsiveProxy();
// A failure explained in words the user can act on.
kit::Error localizedConnectionError(std::string message);
// The cancellation of a task (a cancelled switch, a cancelled wait).
kit::Error cancelled();
}  // namespace tunnel_errors

}  // namespace app

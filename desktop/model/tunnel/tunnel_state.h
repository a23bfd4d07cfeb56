#pragma once

#include <string>
#include <string_view>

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

// The case name, as the state-transition log line prints it.
std::string_view state_name(TunnelState::Kind kind);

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
// The cancellation of a task (a cancelled switch, a cancelled wait).
kit::Error cancelled();
}  // namespace tunnel_errors

}  // namespace app

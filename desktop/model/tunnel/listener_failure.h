#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/values/telemetry.h"

namespace app {

// A local-proxy port the engine could not open while the rest of the
// connection works: what the hero, the tray (under "Local proxy is off")
// and Settings › Network say. The texts are lookup keys (English); the message's format takes the port
// ("%lld") and, for a cause without words of its own, the engine's reason
// ("%@"). The user changes ports only while disconnected, so the next step
// is always reachable from the state the notice shows in.
struct ListenerFailureNotice {
  std::uint16_t port = 0;
  std::string messageFormat;
  std::string reason;  // the engine's text; the argument of the generic format
  // The short note beside the port's field in Settings › Network.
  std::string fieldNoteFormat;

  bool operator==(const ListenerFailureNotice&) const = default;
};

// The first failed listener's notice; none when every listener runs.
std::optional<ListenerFailureNotice> listener_failure_notice(const std::vector<kit::FailedListenerTelemetry>& failed);

}  // namespace app

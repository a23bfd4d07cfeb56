/*
 * Turns the engine's list of failed listeners into one notice, picked by the errno of the first
 * entry; later entries do not affect it. The formats are returned unfilled, with the port and
 * reason beside them as their arguments.
 */
#include "desktop/model/tunnel/listener_failure.h"

#include <cerrno>

namespace app {

std::optional<ListenerFailureNotice> listener_failure_notice(const std::vector<kit::FailedListenerTelemetry>& failed) {
  if (failed.empty()) return std::nullopt;
  const auto& first = failed.front();
  ListenerFailureNotice notice;
  notice.port = first.port;
  notice.reason = first.reason;
  switch (first.errorNumber) {
    case EADDRINUSE:
      notice.messageFormat =
          "Port %lld is in use by another program, so the local proxy is off; other traffic is unaffected. Quit that "
          "program and reconnect, or disconnect and choose another port in Settings › Network.";
      notice.fieldNoteFormat = "Port %lld is in use by another program. Disconnect to choose another.";
      break;
    case EACCES:
      notice.messageFormat =
          "Port %lld may not be opened by this user, so the local proxy is off; other traffic is unaffected. "
          "Disconnect and choose a port from 1024 to 65535 in Settings › Network.";
      notice.fieldNoteFormat = "Port %lld may not be opened by this user. Disconnect to choose another.";
      break;
    // Takes every other number, 0 included. Only this message has a second placeholder, so the
    // reason must follow the port: 7890 and "no such device" give "Port 7890 could not be opened
    // (no such device)".
    default:
      notice.messageFormat =
          "Port %lld could not be opened (%@), so the local proxy is off; other traffic is unaffected. Disconnect "
          "and choose another port in Settings › Network.";
      notice.fieldNoteFormat = "Port %lld could not be opened. Disconnect to choose another.";
      break;
  }
  return notice;
}

}  // namespace app

#pragma once

#include <signal.h>

#include <optional>
#include <string>

#include "kit/channel/channel_server.h"
#include "kit/channel/channel_socket.h"
#include "kit/core/app_group.h"
#include "kit/core/app_log.h"

namespace kit {

// What the two provider programs do alike from their start to their end;
// each adds only its own host, device or ports in between.

// A provider program's command line, option by option: the options both
// programs take (--channel PATH, --app-group DIR) are read here, each
// program reads its own through next(), value() and number().
class ProviderCommandLine {
 public:
  ProviderCommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // The next option that is not a common one; none at the end of the line
  // or after a common option without its value (then `bad()`).
  std::optional<std::string> next();
  // The value of the option just read; none when the line ends there.
  std::optional<std::string> value();
  // That value as a decimal number up to `max`; none otherwise.
  std::optional<unsigned long> number(unsigned long max);
  bool bad() const { return bad_; }

  std::optional<std::string> channel;
  std::optional<std::string> appGroup;

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
  bool bad_ = false;
};

// Blocks SIGINT and SIGTERM in this thread and every thread made after it
// (serve_provider_channel takes them on a thread of its own) and ignores
// SIGPIPE. Call before any thread runs. Answers the blocked set.
sigset_t block_stop_signals();

// The application group the program was given (--app-group) or the
// standard one, with the provider's diagnostic log ("<logName>.log", at the
// level the application saved) installed as the process's log.
Result<AppGroupRoot> open_provider_group(const std::optional<std::string>& folder, const std::string& logName);

// The channel's listener at the path the program was given (--channel) or
// the kind's standard one.
Result<ChannelListener> listen_provider_channel(const std::optional<std::string>& path, ProviderKind kind);

// Serves `host` on `listener` until a stop signal of `signals` or a tunnel
// that ended with a failure (stop_server_after_failure), then stops the
// host (its network settings go) and closes the channel. Returns then.
void serve_provider_channel(ChannelHost& host, ChannelListener listener, Logger log, const sigset_t& signals);

// A start-up failure on standard error, "<program>: <what>"; answers the
// program's exit status 1.
int provider_start_failed(const std::string& program, const std::string& what);

}  // namespace kit

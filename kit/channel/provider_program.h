#pragma once

#include <signal.h>

#include <functional>
#include <optional>
#include <string>

#include "kit/channel/channel_server.h"
#include "kit/channel/channel_socket.h"
#include "kit/core/app_group.h"
#include "kit/core/app_log.h"

namespace kit {

// What the two provider programs do alike from their start to their end;
// each adds only its own host, device or ports in between.

// A provider program's command line: the options both programs take
// (--channel PATH, --app-group DIR) are read here, each program's own
// through the callback given to read(), which takes the option's value
// with text() or number().
class ProviderCommandLine {
 public:
  using Own = std::function<bool(const std::string& option)>;
  // Reads argv; `own` answers false for an option it does not know or
  // whose value it cannot take. False for such a line, or a common option
  // without its value.
  bool read(int argc, char** argv, const Own& own);
  // The value of the option just read into `out`; false when the line
  // ends there.
  bool text(std::string& out);
  bool text(std::optional<std::string>& out);
  // That value as a decimal number up to `max`; false otherwise.
  template <typename Number>
  bool number(Number& out, unsigned long max) {
    auto n = number(max);
    if (n) out = static_cast<Number>(*n);
    return n.has_value();
  }
  template <typename Number>
  bool number(std::optional<Number>& out, unsigned long max) {
    Number n{};
    if (!number(n, max)) return false;
    out = n;
    return true;
  }

  std::optional<std::string> channel;
  std::optional<std::string> appGroup;

 private:
  std::optional<std::string> value();
  std::optional<unsigned long> number(unsigned long max);

  int argc_ = 0;
  char** argv_ = nullptr;
  int i_ = 0;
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

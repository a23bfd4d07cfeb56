#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::app::dispatcher {

namespace asio = boost::asio;

struct CopyTimeouts {
  std::optional<std::chrono::milliseconds> idle;
  std::optional<std::chrono::milliseconds> half_close_local_to_remote;
  std::optional<std::chrono::milliseconds> half_close_remote_to_local;
  // Armed as the idle time-out once the first direction ends, when no idle
  // time-out runs yet.
  std::optional<std::chrono::milliseconds> idle_after_first_end;
};

struct CopyOutcome {
  enum class Side { None, LocalToRemote, RemoteToLocal, BeforeCopy };
  std::uint64_t local_to_remote = 0;
  std::uint64_t remote_to_local = 0;
  Side failed = Side::None;  // None: both directions ended normally
  proxy::ErrorCode ec;
  std::string error;  // display text of the failure
};

// Relays both ways until both directions have shut their writers down, a
// time-out stops them, or one fails (which ends the copy at once). Runs on
// the caller's executor; both streams must belong to it.
asio::awaitable<CopyOutcome> copy_bidirectional(proxy::ProxyStream& local, proxy::ProxyStream& remote,
                                                std::size_t buffer_size, CopyTimeouts timeouts);

}  // namespace skarn::app::dispatcher

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "skarn-lib/app/dispatcher/tracked.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/pipe_stream.h"
#include "skarn-lib/proxy/socket_stream.h"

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
// the caller's executor; both streams must belong to it. A direction takes
// a buffer of `buffer_size` bytes only while bytes are in flight (from the
// moment a read would not wait, for streams over a plain socket). With
// `delivered_to_local`, the bytes relayed to `local` are handed to it as
// its peer takes them (local's unsent() let them go), the last of them
// awaited before the direction ends.
asio::awaitable<CopyOutcome> copy_bidirectional(proxy::ProxyStream& local, proxy::ProxyStream& remote,
                                                std::size_t buffer_size, CopyTimeouts timeouts,
                                                std::function<void(std::uint64_t)> delivered_to_local = {});

// The TCP socket a stream's bytes pass through unchanged (a socket stream,
// a tracked one over it, a replaying one whose replay is done), or null for
// streams that frame, encrypt or buffer.
proxy::SocketStream* plain_socket_of(proxy::ProxyStream& stream);

// The socket under a stream that still replays bytes read ahead of it (a
// sniffed connection, a CONNECT with bytes right behind its request), or
// null. splice_bidirectional hands those bytes on first and then splices.
proxy::SocketStream* socket_behind_replay(proxy::ProxyStream& stream);

// The same relay between two kernel sockets, the bytes moved by splice(2)
// through a pipe leased while they are in flight. `local_socket` is
// plain_socket_of(local) or socket_behind_replay(local) (whose replayed
// bytes are written to `remote` before the splice begins; a failure there
// fails the relay on the local side's direction), `remote_socket`
// plain_socket_of(remote.inner()); the
// streams are used for shutdown and cancellation, the tracked one counts
// the bytes (downloads as the local peer takes them, as above) and ends the
// relay when it is closed on request.
asio::awaitable<CopyOutcome> splice_bidirectional(proxy::ProxyStream& local, proxy::SocketStream& local_socket,
                                                  TrackedStream& remote, proxy::SocketStream& remote_socket,
                                                  CopyTimeouts timeouts);

// The same relay between a kernel pipe (`local`, a memory pipe's end) and
// the socket `remote_socket` (plain_socket_of(remote.inner())): splice(2)
// from one straight into the other, both ways; downloads count as the
// pipe's reader takes them.
asio::awaitable<CopyOutcome> splice_bidirectional(proxy::PipeStream& local, TrackedStream& remote,
                                                  proxy::SocketStream& remote_socket, CopyTimeouts timeouts);

}  // namespace skarn::app::dispatcher

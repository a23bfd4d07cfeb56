#pragma once

#include <libssh/libssh.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/ssh/options.h"
#include "skarn-lib/session/outbound_interface.h"

// One SSH connection driven by libssh in non-blocking mode on the engine
// loop. The loop connects the TCP socket and libssh works on a duplicate of
// it; whenever a libssh call answers "again", the caller waits on the loop
// for the socket (readable, or writable while libssh holds unsent output)
// and calls again. No thread of its own, no blocking call on the loop.
//
// All calls of one connection run on its executor, one at a time (the
// engine serialises one connection's tasks); the channel's reader, its
// writer and the keep-alive task may all wait at once: a libssh call made by
// one of them that moved bytes wakes the others, since it may have taken in
// what they wait for (channel data, a window adjustment, the end).
namespace skarn::proxy::ssh {

struct ConnectionSettings {
  std::string server;
  std::uint16_t port = 22;
  std::string username;
  std::optional<std::vector<HostKeyAlgorithm>> host_key_algorithms;
  std::optional<session::OutboundInterface> iface;
  // After this long without a byte from the server a keep-alive request
  // goes out; once `keepalive_max_unanswered` went unanswered the next
  // silent interval ends the connection.
  std::chrono::milliseconds keepalive_interval = std::chrono::seconds(30);
  int keepalive_max_unanswered = 3;
  // Our own transport starts a new key exchange after this many bytes
  // under one set of keys (libssh keeps its own limits).
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
};

// TCP to the server: its address, or each address the system's name lookup
// gives in turn.
asio::awaitable<Result<asio::ip::tcp::socket>> dial_server(const ConnectionSettings& settings);

// What a connect step reports when its task was cancelled.
SkarnError cancelled();

// The algorithm names libssh offers for the configured host-key list.
std::string host_key_algorithm_list(const std::vector<HostKeyAlgorithm>& algorithms);

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  // TCP to (server, port) with the system's name lookup, then the version
  // and key exchange. Failures carry libssh's text.
  static asio::awaitable<Result<std::shared_ptr<SshConnection>>> connect(ConnectionSettings settings);

  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  ~SshConnection();

  ssh_session session() const { return session_; }
  // libssh's text for the last failure on this session.
  std::string last_error() const;

  // Calls `step` until it answers something other than `again`, waiting for
  // the socket in between; the last answer, or none when the calling task
  // was cancelled meanwhile.
  template <typename Step>
  asio::awaitable<std::optional<int>> drive(Step step, int again) {
    for (;;) {
      const int rc = call(step);
      if (rc != again) co_return rc;
      acknowledge_now();
      co_await wait_for_socket();
      const bool cancelled = co_await caller_cancelled();
      if (cancelled) co_return std::nullopt;
    }
  }

  // Opens a "direct-tcpip" channel to host:port (originator 0.0.0.0:0) and
  // returns it as a stream that owns this connection; starts the
  // keep-alives. The refusal carries libssh's channel-open error.
  asio::awaitable<Result<ProxyStreamPtr>> open_direct_tcpip(std::string host, std::uint16_t port);

 private:
  friend class ChannelStream;
  SshConnection(asio::ip::tcp::socket socket, ssh_session session, ConnectionSettings settings);

  // One libssh call; wakes the other waiters when it moved bytes.
  template <typename Step>
  auto call(Step& step) {
    const auto before = counter_.in_bytes + counter_.out_bytes;
    auto rc = step();
    if (counter_.in_bytes + counter_.out_bytes != before) wake_waiters();
    return rc;
  }
  // Waits until the socket has bytes for libssh (or room for its pending
  // output), another call moved bytes, or the stream was cancelled.
  asio::awaitable<void> wait_for_socket();
  static asio::awaitable<bool> caller_cancelled();
  // Sends the acknowledgement of what libssh just took in now, not after
  // the kernel's delay (40 ms). During the handshake the server (OpenSSH
  // keeps Nagle's algorithm on non-interactive connections) holds back its
  // next short message until the last one is acknowledged, and the client
  // has nothing to send that would carry the acknowledgement: the channel
  // confirmation, for one, came 40 ms late on every new stream.
  void acknowledge_now();
  void wake_waiters();
  void wake_all();
  // Aborts every pending wait of the stream (ProxyStream::cancel).
  void cancel_waits();
  // Ends the connection at once: channel, session and socket.
  void close();
  static asio::awaitable<void> keepalive_loop(std::shared_ptr<SshConnection> self);

  asio::ip::tcp::socket socket_;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  ConnectionSettings settings_;
  ssh_counter_struct counter_{};
  asio::steady_timer keepalive_timer_;
  int waiters_ = 0;
  char peek_[1] = {};
  // Bumped by cancel_waits(): a waiter that sees it changed was cancelled.
  std::uint64_t cancel_epoch_ = 0;
  bool closed_ = false;
  // Set when keep-alives went unanswered; the stream then fails.
  bool timed_out_ = false;
};

}  // namespace skarn::proxy::ssh

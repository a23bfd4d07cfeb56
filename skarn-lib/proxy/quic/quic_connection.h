#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/quic/packet_socket.h"
#include "skarn-lib/proxy/transport/tls13/quic_handshake.h"

struct ngtcp2_conn;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace skarn::proxy::quic {

// The congestion controllers the transport offers.
enum class QuicCongestion { Cubic, Reno, Bbr };

// Transport settings shared by both roles.
struct QuicTransportSettings {
  QuicCongestion congestion = QuicCongestion::Cubic;
  std::chrono::milliseconds idle_timeout{30000};
  // A PING after this much silence keeps NAT bindings and the peer's idle
  // timer alive; zero sends none. With it, a client also probes at once
  // when a packet fails to decrypt after a quiet spell, and ends the
  // connection ("no answer from the peer") if the probe goes unanswered.
  std::chrono::milliseconds keep_alive{0};
  std::chrono::milliseconds handshake_timeout{10000};
  bool mtu_discovery = true;
  // Accept RFC 9221 datagrams from the peer.
  bool datagrams = true;
  // The largest UDP payload this side sends (path MTU discovery probes up to it).
  std::size_t max_udp_payload = 1452;
  // Flow-control windows: the first ones, and how far auto-tuning may grow them.
  uint64_t stream_window = 1 << 20;
  uint64_t max_stream_window = 16 << 20;
  uint64_t connection_window = 4 << 20;
  uint64_t max_connection_window = 64 << 20;
  uint64_t max_streams_bidi = 1024;
  uint64_t max_streams_uni = 16;
  // How long opening a stream waits while the peer's stream limit is
  // reached. A peer that gives no credit back in this time never will: the
  // connection then retires (see QuicConnection::retire) and its owner
  // makes a new one.
  std::chrono::milliseconds stream_open_wait{5000};
};

struct QuicClientConfig {
  // Server name sent and checked; empty: none sent, no name check.
  std::string server_name;
  std::vector<std::string> alpn;
  // Decides on the server's certificate; required unless tls_engine is set.
  std::shared_ptr<const tls::DefaultTlsVerifier> verifier;
  QuicTransportSettings transport;
  // Set: the handshake runs on this own TLS engine (which holds the server
  // name, ALPN and trust itself) instead of GnuTLS. The caller may keep it
  // to read what the handshake found.
  std::shared_ptr<transport::tls13::QuicHandshake> tls_engine;
  // The server's transport parameters remembered with a session ticket:
  // 0-RTT streams are opened within them (tls_engine only).
  std::vector<uint8_t> early_transport_parameters;
};

// A server's certificate and key, loaded once for every connection.
class QuicServerCredentials {
 public:
  static Result<std::shared_ptr<const QuicServerCredentials>> load(const tls::TlsIdentity& identity);
  ~QuicServerCredentials();
  QuicServerCredentials(const QuicServerCredentials&) = delete;
  QuicServerCredentials& operator=(const QuicServerCredentials&) = delete;
  gnutls_certificate_credentials_st* get() const { return creds_; }

 private:
  explicit QuicServerCredentials(gnutls_certificate_credentials_st* creds) : creds_(creds) {}
  gnutls_certificate_credentials_st* creds_;
};

struct QuicServerConfig {
  std::shared_ptr<const QuicServerCredentials> credentials;
  std::vector<std::string> alpn;
  QuicTransportSettings transport;
  // Handshakes in progress at once, on the endpoint and from one source
  // address. Each half-open connection holds its TLS and QUIC state (about
  // 100 KB) until its handshake completes or times out, so a flood of
  // Initials is refused here instead of filling memory.
  std::size_t max_handshakes = 256;
  std::size_t max_handshakes_per_source = 16;
  // Set: every connection's handshake runs on an own TLS engine made here
  // instead of GnuTLS with `credentials`.
  std::function<std::shared_ptr<transport::tls13::QuicHandshake>()> tls_engine;
  // A client the engine refused without a word (JLS): the datagrams its
  // connection received so far, in order, for a relay to take over. The
  // server has sent nothing to it.
  std::function<void(const Udp::endpoint& from, std::vector<std::vector<uint8_t>> datagrams,
                     const PacketSocketPtr& socket)>
      refused;
  // Sees every datagram before QUIC does; true when it took it.
  std::function<bool(std::span<const uint8_t> datagram, const Udp::endpoint& from, const PacketSocketPtr& socket)>
      intercept;
};

class QuicConnection;
struct QuicStreamState;

// One QUIC stream as a byte stream. A bidirectional stream reads and
// writes; a unidirectional one only reads (opened by the peer) or only
// writes (opened here). Dropping it before both directions ended resets
// what is left.
class QuicStream final : public ProxyStream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<QuicStreamState> state);
  ~QuicStream() override;

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  // Finishes the send direction (FIN).
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

  int64_t id() const;
  // Aborts both directions with an application error code.
  void reset(uint64_t app_error_code);
  QuicConnection& connection() const { return *connection_; }

 private:
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<QuicStreamState> state_;
};

using QuicStreamPtr = std::unique_ptr<QuicStream>;

// One QUIC connection of either role, driven on its executor: a driver task
// writes packets and runs the timers; packets come in through feed() (the
// client's own receive task, or the server's demultiplexer). All operations
// run on that executor.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Opens a stream, waiting while the peer's stream limit is reached (at
  // most the transport's stream_open_wait; past it the connection retires).
  asio::awaitable<Result<QuicStreamPtr>> open_stream();
  asio::awaitable<Result<QuicStreamPtr>> open_uni_stream();
  // The next stream the peer opened; an error once the connection closed.
  asio::awaitable<Result<QuicStreamPtr>> accept_stream();
  asio::awaitable<Result<QuicStreamPtr>> accept_uni_stream();

  // Queues one datagram, waiting while the queue is full. Fails when the
  // peer takes no datagrams or the datagram exceeds max_datagram_size().
  asio::awaitable<Result<void>> send_datagram(std::span<const uint8_t> datagram);
  asio::awaitable<Result<std::vector<uint8_t>>> receive_datagram();
  // The largest datagram payload that fits one packet now; none when the
  // peer accepts no datagrams (or before the handshake).
  std::optional<std::size_t> max_datagram_size() const;

  // Closes with an application error code and reason; idempotent. What the
  // streams already hold is sent first, then the close.
  void close(uint64_t app_error_code, std::string_view reason);
  // Sends the close now, dropping what the streams still hold, and ends
  // the connection: for an endpoint whose socket goes away right after.
  void close_at_once(uint64_t app_error_code, std::string_view reason);
  // True from the close request (here or by the peer) on.
  bool is_closed() const;
  // Takes no new streams from here on and closes once its last
  // bidirectional stream has ended; what runs on it meanwhile runs on.
  void retire();
  // Open and not retired: a new stream may go out on it.
  bool accepts_streams() const;
  // Why the connection ended; none while it is open.
  std::optional<std::string> close_reason() const;
  // Waits until the connection has closed.
  asio::awaitable<void> wait_closed();
  // How long no packet of the peer has been decrypted (a packet that fails
  // to, such as a stateless reset of a server that lost its state, is no
  // sign of life). With keep-alives on,
  // a peer that answers is heard from at least once per keep-alive period;
  // one silent for several periods is gone (a server that vanished with no
  // close and no reset), though the idle time-out is still far.
  std::chrono::steady_clock::duration silent_for() const {
    return std::chrono::steady_clock::now() - last_heard_;
  }

  bool is_server() const { return server_; }
  const Udp::endpoint& remote_endpoint() const { return remote_; }
  const Udp::endpoint& local_endpoint() const { return local_; }
  const asio::any_io_executor& executor() const { return executor_; }
  // The ALPN protocol the handshake chose (empty: none).
  std::string alpn() const;
  // The own TLS engine the handshake runs on, if any.
  transport::tls13::QuicHandshake* tls_engine() const;
  // 0-RTT: whether the server turned the early data down (its streams are
  // gone then); known once the handshake completed.
  bool early_data_rejected() const;
  // Keying material from the TLS 1.3 exporter (RFC 8446 section 7.5), after
  // the handshake; both ends derive the same bytes.
  Result<std::vector<uint8_t>> export_keying_material(std::span<const uint8_t> label,
                                                      std::span<const uint8_t> context,
                                                      std::size_t length) const;

  // Hands one received UDP datagram to the connection.
  void feed(std::span<const uint8_t> packet, const Udp::endpoint& from);

  // Server side: told about connection IDs that now route to this
  // connection (true) or no longer do (false).
  using ConnectionIdHook =
      std::function<void(const std::string& cid, bool added, QuicConnection& connection)>;

  // Internal: callers use quic_connect and QuicServer.
  struct Private;
  static Result<std::shared_ptr<QuicConnection>> create_client(
      asio::any_io_executor executor, PacketSocketPtr socket, const Udp::endpoint& remote,
      const QuicClientConfig& config);
  static Result<std::shared_ptr<QuicConnection>> create_server(
      asio::any_io_executor executor, PacketSocketPtr socket, const Udp::endpoint& remote,
      std::span<const uint8_t> initial_packet, const QuicServerConfig& config, ConnectionIdHook hook,
      std::string_view validated_original_dcid = {});
  // Starts the driver (and, for a client, the receive task).
  void start();
  asio::awaitable<Result<void>> wait_handshake();

  std::unique_ptr<Private> p_;

 private:
  QuicConnection(asio::any_io_executor executor, PacketSocketPtr socket, const Udp::endpoint& remote,
                 bool server);
  friend class QuicStream;
  friend struct Private;
  asio::awaitable<Result<QuicStreamPtr>> open_local_stream(bool bidi);

  asio::any_io_executor executor_;
  PacketSocketPtr socket_;
  Udp::endpoint remote_;
  Udp::endpoint local_;
  bool server_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_heard_ = std::chrono::steady_clock::now();
};

// A stateless reset (RFC 9000 10.3) for a packet to `dcid` that no
// connection of this process knows, at most `size` bytes (at least 21; none
// when `size` is smaller). Server connection IDs carry tokens derived from a
// secret of the process, so an endpoint that took a port over (a reload)
// resets the clients of the one before it, which then connect anew instead
// of waiting out their idle time.
std::vector<uint8_t> quic_stateless_reset(std::span<const uint8_t> dcid, std::size_t size);

// Connects to `remote` over `socket` (the connection owns it from now on)
// and completes the handshake.
asio::awaitable<Result<std::shared_ptr<QuicConnection>>> quic_connect(
    PacketSocketPtr socket, const Udp::endpoint& remote, const QuicClientConfig& config);

// The same without waiting for the handshake, for a client that sends
// 0-RTT: streams open at once, and wait_handshake() tells the outcome.
Result<std::shared_ptr<QuicConnection>> quic_connect_early(asio::any_io_executor executor, PacketSocketPtr socket,
                                                           const Udp::endpoint& remote, const QuicClientConfig& config);

}  // namespace skarn::proxy::quic

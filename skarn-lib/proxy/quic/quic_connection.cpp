/*
 * Runs one QUIC connection, client or server, on top of ngtcp2, with TLS either from GnuTLS or
 * from an engine given in the config. Datagrams enter through feed(), where ngtcp2 calls back into
 * the private state; the callbacks fill stream buffers and queues and wake the coroutines waiting
 * on them. Output goes the other way: streams and datagrams are queued, and a single driver
 * coroutine packs them into packets, handles timers and carries out the close. A connection must
 * be created, then started, and a server's must also be fed by its owner, since the client alone
 * reads its own socket. No lock guards the shared state, so all calls have to be serialized on the
 * connection's executor.
 */
#include "skarn-lib/proxy/quic/quic_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "skarn-lib/proxy/quic/quic_own_tls.h"

namespace skarn::proxy::quic {

namespace {

// TLS 1.3 only, with the cipher suites and groups QUIC peers expect.
constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
// Length of the connection IDs drawn at creation, on both sides. ngtcp2 holds at most 20 bytes in
// an ID, so this can't grow beyond that.
constexpr std::size_t kQuicCidLength = 16;
// Bytes a stream may hold unacknowledged before its writer waits.
constexpr uint64_t kQuicStreamSendLimit = 1 << 20;
// Bounds both datagram queues, which overflow differently: a sender waits for room in the outgoing
// one, while the incoming one drops what arrives when it is full.
constexpr std::size_t kQuicDatagramQueue = 256;
// Packets written or read in a row before the loop lets other work run.
constexpr std::size_t kQuicBurst = 64;
// A run of packets sent together: what one segmented send takes.
constexpr std::size_t kQuicRunPackets = 64;
// Stays below 65507, the largest UDP payload over IPv4, because a segmented send is handed to the
// kernel as one oversized datagram. With 1200-byte packets it allows 54 in a run.
constexpr std::size_t kQuicRunBytes = 65000;

// Nanoseconds of the steady clock since its own epoch. quic_time_point relies on the same clock
// and epoch to turn an ngtcp2 expiry straight into a timer deadline, so the two must change
// together.
ngtcp2_tstamp quic_now() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

// ngtcp2 reports UINT64_MAX when no timer is pending. Cast to int64_t that would become -1, a
// moment in the past, and the driver would spin; it is mapped to the farthest time point instead.
std::chrono::steady_clock::time_point quic_time_point(ngtcp2_tstamp ts) {
  if (ts >= uint64_t(std::numeric_limits<int64_t>::max()))
    return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(int64_t(ts)));
}

void quic_random(uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

void quic_rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  quic_random(dest, destlen);
}

// The stateless reset token of a server connection ID, from one secret of
// the process (see quic_stateless_reset).
void server_reset_token(const uint8_t* cid, std::size_t len, uint8_t* token) {
  // Drawn once, on first use, and kept for the life of the process, so the same connection ID
  // gives the same token whichever connection or call asks. A restarted process draws another
  // secret and can no longer produce the tokens handed out before.
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    quic_random(s.data(), s.size());
    return s;
  }();
  ngtcp2_cid id;
  ngtcp2_cid_init(&id, cid, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &id) != 0) {
    quic_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

// Waiters of one object share a timer that never expires; waking them
// cancels the wait, and each re-checks its own condition.
void quic_init_signal(asio::steady_timer& signal) {
  signal.expires_at(asio::steady_timer::time_point::max());
}

// The wait's error code is dropped on purpose, since cancellation is the normal way to be woken. A
// cancel that comes while nobody waits is not remembered, so callers test their condition first
// and wait again in a loop, with no suspension between the test and the wait.
asio::awaitable<void> quic_wait(asio::steady_timer& signal) {
  co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
}

SkarnError quic_error(std::string text) {
  return SkarnError::io(std::make_error_code(std::errc::connection_aborted), std::move(text));
}

// An empty list leaves ALPN out altogether. Otherwise the mandatory flag makes the handshake fail
// when the two sides share no protocol, instead of going on without one. The datums merely point
// into the strings, which have to live through the call.
Result<void> quic_set_alpn(gnutls_session_t tls, const std::vector<std::string>& alpn) {
  if (alpn.empty()) return ok();
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : alpn)
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                         unsigned(p.size())});
  if (gnutls_alpn_set_protocols(tls, protocols.data(), unsigned(protocols.size()),
                                GNUTLS_ALPN_MANDATORY) != 0)
    return SkarnError::crypto("quic: cannot set ALPN");
  return ok();
}

}  // namespace

// Shared between the connection's table, the queue of incoming streams and the QuicStream handle.
// It can therefore outlive its table entry: a reader still gets the buffered bytes after the
// transport is done with the stream.
struct QuicStreamState {
  QuicStreamState(const asio::any_io_executor& executor, int64_t stream_id)
      : id(stream_id), signal(executor) {
    quic_init_signal(signal);
  }

  // True also for a bare FIN: with tx_sent and tx_end both 0 and tx_fin set, there is still a
  // frame to send. Once the FIN is out or the peer has stopped the stream, nothing is pending,
  // whatever is left in tx.
  bool has_pending_send() const {
    return !tx_stopped && !tx_fin_sent && (tx_sent < tx_end || tx_fin);
  }

  int64_t id;
  // Received bytes not yet read: rx[rx_pos ..].
  std::vector<uint8_t> rx;
  // Reading moves this index instead of erasing the front each time; the space is reclaimed when
  // all is read or when more data arrives with at least half already read.
  std::size_t rx_pos = 0;
  bool rx_fin = false;
  // The error code with which the receive side was cut off. Bytes already in rx are still
  // delivered before the reader is told.
  std::optional<uint64_t> rx_reset;
  // Bytes written and not yet acknowledged, as the writes' chunks; tx_base
  // is the stream offset of tx.front()[0].
  std::deque<std::vector<uint8_t>> tx;
  // The three offsets keep tx_base <= tx_sent <= tx_end. After writes of 100 and 50 bytes, with
  // 120 sent and 110 acknowledged, tx_base is 100, tx_sent 120 and tx_end 150, and tx holds just
  // the second chunk.
  uint64_t tx_base = 0;
  uint64_t tx_sent = 0;
  uint64_t tx_end = 0;
  // Set when the writer has finished, while tx_fin_sent follows once ngtcp2 has taken the FIN.
  // Between the two the queued bytes still go out, but no new ones are accepted.
  bool tx_fin = false;
  bool tx_fin_sent = false;
  // The stream's ID is in the connection's sendable queue. This keeps it there at most once, which
  // the round robin of write_pass counts on.
  bool tx_listed = false;
  // The sending side is over, through the peer's request, a local reset, or ngtcp2 refusing more
  // data. A writer then gets connection_reset.
  std::optional<uint64_t> tx_stopped;
  // ngtcp2 has dropped the stream, so its ID must not be used in credit or shutdown calls any
  // more.
  bool closed = false;
  // The QuicStream handle is gone. Bytes that still arrive have no reader and are credited back on
  // arrival.
  bool released = false;
  // Stays set once cancel() is called: reads and writes fail from then on, even with bytes still
  // buffered.
  bool cancelled = false;
  asio::steady_timer signal;
};

struct QuicConnection::Private {
  explicit Private(QuicConnection& owner)
      : self(owner), timer(owner.executor_), signal(owner.executor_) {
    quic_init_signal(signal);
  }
  // The order matters: the ngtcp2 connection refers to the TLS session, and the session refers to
  // the credentials, so they are released from the outside in. Each may be null when creation
  // stopped halfway.
  ~Private() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (client_creds) gnutls_certificate_free_credentials(client_creds);
  }

  QuicConnection& self;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t client_creds = nullptr;
  // Held for as long as the connection lives, because the GnuTLS session uses these credentials
  // without owning them.
  std::shared_ptr<const QuicServerCredentials> server_creds;
  std::shared_ptr<const tls::DefaultTlsVerifier> verifier;
  std::string server_name;
  // A readable cause noted by the certificate check or the TLS engine. fail_liberr prefers it to
  // ngtcp2's generic text for the error code.
  std::optional<std::string> verify_error;
  // The way back from a GnuTLS session to this connection. The session stores its address, so this
  // object must stay in place, which holding Private by pointer ensures.
  ngtcp2_crypto_conn_ref conn_ref{};
  QuicTransportSettings settings;

  std::unordered_map<int64_t, std::shared_ptr<QuicStreamState>> streams;
  // Holds IDs rather than pointers: a stream that closes while queued is simply not found when its
  // turn comes, and is skipped.
  std::deque<int64_t> sendable;
  std::deque<std::shared_ptr<QuicStreamState>> incoming_bidi;
  std::deque<std::shared_ptr<QuicStreamState>> incoming_uni;
  std::deque<std::vector<uint8_t>> datagrams_out;
  std::deque<std::vector<uint8_t>> datagrams_in;

  asio::steady_timer timer;   // the driver's: expiry, or woken to write
  asio::steady_timer signal;  // connection-level waiters
  // Set before the timer is cancelled and tested before the driver sleeps, so a request to write
  // made while the driver is busy is not lost.
  bool write_needed = false;
  bool handshake_done = false;
  // A close was asked for but not yet carried out. The connection then already counts as closed
  // for new work, while closed_ follows when the driver gets to it.
  bool closing = false;
  bool started = false;
  ngtcp2_connection_close_error pending_close{};
  std::string pending_reason;
  // The peer has ended the connection, so finish() must not answer with a close packet of its own.
  bool draining = false;
  bool retiring = false;
  // Set by the decrypt callback while feed() reads a packet: the packet was
  // authentic, so the peer is alive.
  bool decrypted = false;
  ngtcp2_decrypt inner_decrypt = nullptr;
  bool stateless_reset = false;
  // While a probe sent on doubt of the peer is out: by when something of
  // the peer must have decrypted, else the peer is gone.
  std::optional<ngtcp2_tstamp> probe_deadline;
  // The probe is asked for but not yet written.
  bool probe_unsent = false;
  std::optional<std::string> close_reason;
  ConnectionIdHook cid_hook;
  // The IDs announced through cid_hook and not yet withdrawn. finish() walks this list to withdraw
  // the rest, so that nothing is routed to a dead connection.
  std::vector<std::string> cids;
  std::vector<uint8_t> packet;

  // The own TLS engine, when the handshake runs on it, and on a server the
  // datagrams held until its ClientHello is decided (a refused client's
  // go to the relay).
  std::shared_ptr<transport::tls13::QuicHandshake> own;
  bool refused = false;
  bool own_started = false;
  std::vector<std::vector<uint8_t>> held;
  std::function<void(const Udp::endpoint&, std::vector<std::vector<uint8_t>>, const PacketSocketPtr&)> refused_hook;

  // Hands the local transport parameters to the TLS engine and applies what the engine produces in
  // return, such as handshake data and keys. The parameters must be final by now, which is why a
  // client calls this from its first callback and a server waits for the first CRYPTO data.
  int own_start(ngtcp2_conn* c) {
    uint8_t params[512];
    auto n = ngtcp2_conn_encode_local_transport_params(c, params, sizeof(params));
    if (n < 0) return int(n);
    auto started = own->quic_start(std::span<const uint8_t>(params, std::size_t(n)));
    if (!started) {
      verify_error = started.error().display();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return own_tls::apply_events(c, *own) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  // The path borrows both addresses: it points into local_ and into `remote`, so the endpoint
  // passed in must outlive the ngtcp2 call the path is used for.
  ngtcp2_path path_to(const Udp::endpoint& remote) {
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(
        reinterpret_cast<const ngtcp2_sockaddr*>(self.local_.data()));
    path.local.addrlen = ngtcp2_socklen(self.local_.size());
    path.remote.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
    path.remote.addrlen = ngtcp2_socklen(remote.size());
    return path;
  }

  // Also makes the driver compute its next deadline anew, since it goes round its loop after the
  // write. It is harmless while no one sleeps on the timer, as the flag alone then does the work.
  void wake_writer() {
    write_needed = true;
    timer.cancel();
  }

  // Can be called after any change to a stream: it does nothing when the stream is queued already
  // or has nothing to send, so callers need no test of their own.
  void list_sendable(QuicStreamState& s) {
    if (s.tx_listed || !s.has_pending_send()) return;
    s.tx_listed = true;
    sendable.push_back(s.id);
  }

  std::shared_ptr<QuicStreamState> find(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // A unidirectional stream of the peer whose every byte (or reset) came in
  // is over for the transport: its credit goes back and it leaves the
  // table. ngtcp2 never reports such a stream closed (it waits for an
  // acknowledged FIN of a send side the stream does not have), so without
  // this the peer could open only the first limit's worth.
  void end_peer_uni_stream(int64_t id) {
    if (ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return;
    // The erase doubles as a guard: a second call for the same stream finds nothing and gives no
    // second credit. The state itself lives on through the handle or the incoming queue, so
    // received bytes can still be read.
    if (streams.erase(id) == 0) return;
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }

  // A retired connection goes once no bidirectional stream is left.
  void close_if_retired() {
    // Unidirectional streams do not hold a retired connection open. On a started connection
    // close() merely records the request, so this can be called from inside an ngtcp2 callback.
    if (!retiring || self.is_closed()) return;
    for (const auto& [id, s] : streams)
      if (ngtcp2_is_bidi_stream(id)) return;
    self.close(0, "retired");
  }

  void add_cid(const uint8_t* data, std::size_t len) {
    std::string cid(reinterpret_cast<const char*>(data), len);
    cids.push_back(cid);
    if (cid_hook) cid_hook(cid, true, self);
  }

  // Ends the connection: optionally tells the peer, then wakes every waiter.
  void finish(std::string reason, const ngtcp2_connection_close_error* send_close) {
    // Several paths may try to end the connection; the first one wins and its reason is kept.
    if (self.closed_) return;
    if (send_close && conn && !draining) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      // Uses a buffer of its own rather than `packet`: the driver may be suspended in send_run
      // with unsent bytes still in there. The send is tried once, and a full socket buffer simply
      // loses the notice.
      std::vector<uint8_t> buf(std::max<std::size_t>(1280, ngtcp2_conn_get_max_tx_udp_payload_size(conn)));
      auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                  send_close, quic_now());
      if (n > 0) send_packet(std::span<const uint8_t>(buf.data(), std::size_t(n)), ps.path);
    }
    // Set before anyone is woken: the waiters test closed_ when they resume and would otherwise go
    // back to sleep for good.
    self.closed_ = true;
    close_reason = std::move(reason);
    for (auto& [id, s] : streams) s->signal.cancel();
    signal.cancel();
    timer.cancel();
    if (cid_hook) {
      for (const auto& cid : cids) cid_hook(cid, false, self);
      // Dropped after the withdrawals so that a later callback cannot report an ID a second time,
      // and whatever the hook captured is freed.
      cid_hook = nullptr;
    }
    // A client has the socket to itself, and closing it also ends the receive that receive_loop is
    // waiting in. A server's socket stays open, as it is read outside the connection.
    if (!self.server_) self.socket_->close();
  }

  // Ends the connection on a local error and tells the peer why: a TLS failure is sent as the
  // alert the TLS side raised, anything else as the transport error that ngtcp2 derives from the
  // code.
  void fail_liberr(int rv) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    std::string reason = verify_error ? *verify_error : std::string(ngtcp2_strerror(rv));
    if (rv == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    finish(std::move(reason), &ccerr);
  }

  // Prefers the peer's own words and falls back to the numeric code, naming its kind because
  // application and transport codes are separate number spaces.
  std::string peer_close_text() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    if (ccerr.reasonlen > 0)
      return std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
      return fmt::format("closed by peer (application code {})", ccerr.error_code);
    return fmt::format("closed by peer (transport code {})", ccerr.error_code);
  }

  // A packet that does not decrypt (a stateless reset of a server that
  // was killed and started again, or a forgery) after a quiet spell casts
  // doubt on the peer: a client with keep-alives on sends an ack-eliciting
  // probe at once instead of waiting for the next keep-alive. A live peer
  // answers within a few round trips; one that does not is gone, and the
  // connection ends within a second or so. A forged packet so costs one
  // probe, never a live connection.
  void doubt_peer() {
    const auto keep_alive = settings.keep_alive;
    if (self.server_ || !handshake_done || probe_deadline || keep_alive.count() <= 0) return;
    const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
    constexpr std::chrono::steady_clock::duration kQuiet = std::chrono::seconds(1);
    // Doubt needs silence of at least one second, or one probe timeout if that is longer. A stray
    // packet during a busy exchange therefore costs nothing.
    if (self.silent_for() < std::max<std::chrono::steady_clock::duration>(pto, kQuiet)) return;
    // The answer gets three probe timeouts, but at least a second and at most three keep-alive
    // periods. With a 100 ms timeout the bound is 1 s, with 500 ms it is 1.5 s, and with 5 s and a
    // 2 s keep-alive it is cut from 15 s to 6 s.
    const auto bound = std::clamp<std::chrono::steady_clock::duration>(
        3 * pto, kQuiet, std::max<std::chrono::steady_clock::duration>(kQuiet, 3 * keep_alive));
    probe_deadline = quic_now() + ngtcp2_tstamp(std::chrono::nanoseconds(bound).count());
    // A keep-alive due at once is ngtcp2's way to send a PING now; the
    // next packet written is the probe (see probe_written).
    ngtcp2_conn_set_keep_alive_timeout(conn, 1);
    probe_unsent = true;
    wake_writer();
  }

  // Once a packet is written after the probe was asked for, keep-alives
  // are back to their period: one probe, not a PING in every packet the
  // congestion window lets go.
  void probe_written() {
    if (!probe_unsent) return;
    probe_unsent = false;
    ngtcp2_conn_set_keep_alive_timeout(conn, ngtcp2_duration(settings.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }

  // Something of the peer decrypted: a probe out is answered.
  void peer_heard() {
    probe_deadline.reset();
    probe_written();
  }

  // The two timeouts end the connection without a close packet, since the peer is taken to be gone
  // or never got through. Any other error is reported to it.
  void handle_expiry() {
    int rv = ngtcp2_conn_handle_expiry(conn, quic_now());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      finish("idle timeout", nullptr);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish("handshake timed out", nullptr);
    } else {
      fail_liberr(rv);
    }
  }

  // A server answers on the path ngtcp2 chose (a client that moved to
  // another port, once validated); a client always sends to the one server
  // address, which a hopping socket rewrites itself.
  Udp::endpoint destination(const ngtcp2_path& path) const {
    if (!self.server_ || path.remote.addrlen == 0 || path.remote.addrlen > sizeof(sockaddr_in6))
      return self.remote_;
    Udp::endpoint to;
    std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
    to.resize(path.remote.addrlen);
    return to;
  }

  ErrorCode send_packet(std::span<const uint8_t> data, const ngtcp2_path& path) {
    return self.socket_->try_send(data, destination(path));
  }

  asio::awaitable<void> write_pass();
  // Sends the first `bytes` of `packet`, datagrams of `segment` bytes,
  // waiting while the socket's buffer is full.
  asio::awaitable<void> send_run(std::size_t bytes, std::size_t segment, const Udp::endpoint& to);
  asio::awaitable<void> drive(std::shared_ptr<QuicConnection> keep);
  asio::awaitable<void> receive_loop(std::shared_ptr<QuicConnection> keep);

  // ngtcp2 callbacks.
  static Private& of(void* user_data) { return *static_cast<QuicConnection*>(user_data)->p_; }
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                                 const uint8_t* data, size_t len, void* ud, void*);
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* ud);
  static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*);
  static int on_stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*);
  static int on_extend_stream(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*);
  static int on_extend_streams(ngtcp2_conn*, uint64_t, void* ud);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
  static int on_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                        const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                        const uint8_t* aad, size_t aadlen);
  static int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud);
  static int on_handshake_completed(ngtcp2_conn*, void* ud);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int on_verify(gnutls_session_t session);
  static int on_own_client_initial(ngtcp2_conn* c, void* ud);
  static int on_own_recv_client_initial(ngtcp2_conn* c, const ngtcp2_cid* dcid, void* ud);
  static int on_own_recv_retry(ngtcp2_conn* c, const ngtcp2_pkt_hd* hd, void* ud);
  static int on_own_recv_crypto(ngtcp2_conn* c, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                                size_t len, void* ud);
  static ngtcp2_conn* on_get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->p_->conn;
  }

  static ngtcp2_callbacks callbacks(bool server, bool own_tls);
  static void fill_params(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                          const QuicTransportSettings& t);
};

// Stores received bytes without giving credit back for them: read_some does that as the reader
// takes them. The advertised window therefore also bounds how much a slow reader can make this
// buffer hold.
int QuicConnection::Private::on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id,
                                                 uint64_t, const uint8_t* data, size_t len,
                                                 void* ud, void*) {
  auto& p = of(ud);
  auto s = p.find(id);
  if (!s || s->released) {
    // Nobody reads it any more: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // Drops the consumed front once it makes up at least half of the buffer. With 1000 bytes held
  // and 600 read, the last 400 move down; with 400 read nothing moves. This keeps the cost of
  // shifting in proportion to the bytes read.
  if (s->rx_pos > 0 && s->rx_pos * 2 >= s->rx.size()) {
    s->rx.erase(s->rx.begin(), s->rx.begin() + std::ptrdiff_t(s->rx_pos));
    s->rx_pos = 0;
  }
  s->rx.insert(s->rx.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->signal.cancel();
  // Comes after the data and the FIN are recorded, because it takes the stream out of the table
  // and later callbacks no longer find it.
  if (s->rx_fin) p.end_peer_uni_stream(id);
  return 0;
}

// The state enters the table at once, before anyone accepts the stream, so that data arriving
// earlier is kept and can be read after the accept.
int QuicConnection::Private::on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  auto& p = of(ud);
  auto s = std::make_shared<QuicStreamState>(p.self.executor_, id);
  p.streams.emplace(id, s);
  if (ngtcp2_is_bidi_stream(id))
    p.incoming_bidi.push_back(std::move(s));
  else
    p.incoming_uni.push_back(std::move(s));
  p.signal.cancel();
  return 0;
}

int QuicConnection::Private::on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                      void* ud, void*) {
  auto& p = of(ud);
  auto s = p.find(id);
  if (!s) return 0;
  uint64_t acked = offset + len;
  // Frees whole chunks only. With chunks of 100 and 50 bytes, an acknowledgement up to 120
  // releases the first and keeps the second entire, since ngtcp2 may still have to send its tail
  // again from this memory.
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  s->signal.cancel();
  return 0;
}

int QuicConnection::Private::on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id,
                                             uint64_t code, void* ud, void*) {
  auto& p = of(ud);
  auto s = p.find(id);
  // Also the way out for a peer's unidirectional stream that end_peer_uni_stream has already
  // removed: its credit was returned then and must not be returned twice.
  if (!s) return 0;
  // A stream the peer opened gives its credit back as it ends: else the
  // peer runs out of streams after the first limit's worth, for good.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  s->closed = true;
  // A stream that ends without a FIN must not look complete to its reader, so it is marked as
  // reset, with code 0 if the application gave none.
  if (!s->rx_fin && !s->rx_reset)
    s->rx_reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  s->tx.clear();
  s->signal.cancel();
  p.streams.erase(id);
  // Comes after the erase: otherwise the stream that has just ended would still count as open and
  // hold back a retired connection.
  p.close_if_retired();
  return 0;
}

int QuicConnection::Private::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code,
                                             void* ud, void*) {
  auto& p = of(ud);
  if (auto s = p.find(id)) {
    s->rx_reset = code;
    s->signal.cancel();
    p.end_peer_uni_stream(id);
  }
  return 0;
}

int QuicConnection::Private::on_stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code,
                                                    void* ud, void*) {
  auto& p = of(ud);
  if (auto s = p.find(id)) {
    s->tx_stopped = code;
    s->signal.cancel();
  }
  return 0;
}

// The peer has raised the stream's limit. write_pass takes a blocked stream out of the queue, so
// this is where it gets back in.
int QuicConnection::Private::on_extend_stream(ngtcp2_conn*, int64_t id, uint64_t, void* ud,
                                              void*) {
  auto& p = of(ud);
  if (auto s = p.find(id)) p.list_sendable(*s);
  p.wake_writer();
  return 0;
}

// Lets the coroutines waiting in open_local_stream try again. They share the signal with other
// waiters, which find their own conditions unchanged and go back to waiting.
int QuicConnection::Private::on_extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
  of(ud).signal.cancel();
  return 0;
}

// ngtcp2 reports a reset and an ordinary close by the peer with the same draining error; this flag
// lets feed() give the right reason.
int QuicConnection::Private::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  of(ud).stateless_reset = true;
  return 0;
}

namespace {
// The connection whose packet feed() is reading on this thread: the decrypt
// callback carries no user data.
thread_local QuicConnection::Private* reading = nullptr;
}  // namespace

// Wraps the real decrypt function and notes its success. feed() needs this because a return of 0
// from ngtcp2 doesn't show whether a packet was authentic or quietly dropped.
int QuicConnection::Private::on_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                                        const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* ciphertext,
                                        size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                                        const uint8_t* aad, size_t aadlen) {
  Private* p = reading;
  // ngtcp2 decrypts only while it reads a packet; anything else is dropped
  // as undecryptable.
  if (!p || !p->inner_decrypt) return NGTCP2_ERR_DECRYPT;
  int rv = p->inner_decrypt(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv == 0) p->decrypted = true;
  return rv;
}

int QuicConnection::Private::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data,
                                              size_t len, void* ud) {
  auto& p = of(ud);
  // Datagrams are unreliable: a reader that falls behind loses the newest.
  if (p.datagrams_in.size() < kQuicDatagramQueue) p.datagrams_in.emplace_back(data, data + len);
  p.signal.cancel();
  return 0;
}

int QuicConnection::Private::on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto& p = of(ud);
  p.handshake_done = true;
  p.signal.cancel();
  return 0;
}

// A server derives the token from the ID, so that quic_stateless_reset can build it again later
// with no connection at hand. A client has no such use for it and takes a random one. The new ID
// is announced at once, as the peer may start using it.
int QuicConnection::Private::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                        void* ud) {
  auto& p = of(ud);
  quic_random(cid->data, len);
  cid->datalen = len;
  if (p.self.server_) {
    server_reset_token(cid->data, cid->datalen, token);
  } else {
    quic_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  p.add_cid(cid->data, cid->datalen);
  return 0;
}

int QuicConnection::Private::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& p = of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(p.cids, key);
  if (p.cid_hook) p.cid_hook(key, false, p.self);
  return 0;
}

// Called by GnuTLS during the handshake. The first certificate is the server's own and the rest go
// to the verifier as intermediates. A nonzero return aborts the handshake, and the text left in
// verify_error becomes the reason for the close.
int QuicConnection::Private::on_verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& p = *static_cast<QuicConnection*>(ref->user_data)->p_;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    p.verify_error = "quic: the server sent no certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::vector<std::vector<uint8_t>> intermediates;
  for (unsigned i = 1; i < count; ++i)
    intermediates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  auto verified = p.verifier->verify_der(std::span<const uint8_t>(certs[0].data, certs[0].size),
                                         intermediates, p.server_name);
  if (!verified) {
    p.verify_error = verified.error().display();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

int QuicConnection::Private::on_own_client_initial(ngtcp2_conn* c, void* ud) {
  // The Initial keys are derived from the destination ID and must be in place before the engine
  // starts, because starting it yields the first handshake data to protect.
  if (own_tls::install_initial_keys(c, *ngtcp2_conn_get_dcid(c), false) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return of(ud).own_start(c);
}

// The server's engine starts with the first CRYPTO data: its transport
// parameters are only complete (initial_scid) once the Initial is taken.
int QuicConnection::Private::on_own_recv_client_initial(ngtcp2_conn* c, const ngtcp2_cid* dcid, void*) {
  return own_tls::install_initial_keys(c, *dcid, true) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConnection::Private::on_own_recv_retry(ngtcp2_conn* c, const ngtcp2_pkt_hd* hd, void*) {
  // After a Retry both sides derive the Initial keys from the connection ID the server chose in
  // it, so those made from the client's first random ID are replaced.
  return own_tls::install_initial_keys(c, hd->scid, false) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Feeds handshake bytes to the engine and applies what comes out. A failure has two forms: a
// refusal sets a flag that makes feed() end without a packet to the client, while a real TLS error
// sets an alert that fail_liberr sends to the peer.
int QuicConnection::Private::on_own_recv_crypto(ngtcp2_conn* c, ngtcp2_crypto_level level, uint64_t,
                                                const uint8_t* data, size_t len, void* ud) {
  auto& p = of(ud);
  if (p.self.server_ && !p.own_started) {
    p.own_started = true;
    if (int rv = p.own_start(c); rv != 0) return rv;
  }
  auto received = p.own->quic_receive(own_tls::from_ngtcp2(level), std::span<const uint8_t>(data, len));
  if (!received) {
    if (p.own->quic_refused()) {
      p.refused = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    p.verify_error = received.error().display();
    ngtcp2_conn_set_tls_alert(c, p.own->quic_alert());
    return NGTCP2_ERR_CRYPTO;
  }
  return own_tls::apply_events(c, *p.own) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Fills in the GnuTLS helpers first and then overrides those that the engine supplies itself. Both
// creators replace the decrypt entry afterwards, so whatever is chosen here ends up wrapped by
// on_decrypt.
ngtcp2_callbacks QuicConnection::Private::callbacks(bool server, bool own_tls) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = quic_rand_cb;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.extend_max_stream_data = on_extend_stream;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_local_streams_uni = on_extend_streams;
  cb.recv_stateless_reset = on_stateless_reset;
  cb.recv_datagram = on_recv_datagram;
  cb.handshake_completed = on_handshake_completed;
  if (own_tls) {
    // `own_tls::` still names the namespace here although a parameter has the same name: a lookup
    // in front of `::` ignores variables.
    own_tls::set_crypto_callbacks(cb);
    cb.recv_crypto_data = on_own_recv_crypto;
    if (server) {
      cb.recv_client_initial = on_own_recv_client_initial;
    } else {
      cb.client_initial = on_own_client_initial;
      cb.recv_retry = on_own_recv_retry;
    }
  }
  return cb;
}

// Translates the settings to ngtcp2's units. The durations are in milliseconds and ngtcp2 counts
// nanoseconds, so a timeout of 10000 becomes 10,000,000,000. The stream and connection windows are
// the starting credit, and the two maximum windows cap how far ngtcp2 may raise them.
void QuicConnection::Private::fill_params(ngtcp2_settings& settings,
                                          ngtcp2_transport_params& params,
                                          const QuicTransportSettings& t) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  settings.cc_algo = t.congestion == QuicCongestion::Bbr    ? NGTCP2_CC_ALGO_BBR
                     : t.congestion == QuicCongestion::Reno ? NGTCP2_CC_ALGO_RENO
                                                            : NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = t.max_udp_payload;
  settings.no_pmtud = t.mtu_discovery ? 0 : 1;
  settings.handshake_timeout = ngtcp2_duration(t.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  settings.max_window = t.max_connection_window;
  settings.max_stream_window = t.max_stream_window;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_window;
  params.initial_max_stream_data_bidi_remote = t.stream_window;
  params.initial_max_stream_data_uni = t.stream_window;
  params.initial_max_data = t.connection_window;
  params.initial_max_streams_bidi = t.max_streams_bidi;
  params.initial_max_streams_uni = t.max_streams_uni;
  params.max_idle_timeout = ngtcp2_duration(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // Zero tells the peer that no DATAGRAM frames are accepted; max_datagram_size reads the same
  // field from the other side.
  params.max_datagram_frame_size = t.datagrams ? 65535 : 0;
}

// Packets of equal size to one peer are written end to end into `packet`
// and leave as one run (one segmented send where the kernel takes it), so
// a bulk transfer costs a system call per run instead of per packet.
asio::awaitable<void> QuicConnection::Private::write_pass() {
  std::size_t max = 0;
  std::size_t run_limit = 0;
  auto size_buffer = [&] {
    max = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    // What the congestion controller lets go in one go, within what one
    // segmented send carries.
    const std::size_t quantum = std::max(ngtcp2_conn_get_send_quantum(conn), max);
    // With 1200-byte packets and a large quantum this gives 54 packets, and with a quantum of
    // 12000 bytes it gives 10. The lower bound of 1 keeps packets going even when one alone
    // exceeds the byte limit and the division yields 0.
    run_limit = std::clamp<std::size_t>(std::min(quantum, kQuicRunBytes) / max, 1, kQuicRunPackets);
    if (packet.size() < max * run_limit) packet.resize(max * run_limit);
  };
  size_buffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = quic_now();
  std::size_t burst = 0;
  // The run gathered so far: `count` packets, all `segment` bytes but
  // perhaps the last, to `run_to`.
  std::size_t run_bytes = 0;
  std::size_t segment = 0;
  std::size_t count = 0;
  Udp::endpoint run_to;
  // Sends the gathered run and begins an empty one. Being a coroutine that captures locals by
  // reference, it has to be awaited inside write_pass. The buffer is sized again only here,
  // between runs, so there is room for a full packet at each write position within a run.
  auto flush = [&]() -> asio::awaitable<void> {
    if (count > 0) co_await send_run(run_bytes, segment, run_to);
    burst += count;
    run_bytes = 0;
    count = 0;
    if (burst >= kQuicBurst) {
      burst = 0;
      co_await asio::post(self.executor_, asio::use_awaitable);
    }
    size_buffer();
  };
  for (;;) {
    if (self.closed_) co_return;
    uint8_t* dest = packet.data() + run_bytes;
    ngtcp2_ssize nwrite = 0;
    // Datagrams go ahead of stream data. The MORE flag leaves the packet open, so that further
    // datagrams or stream frames can share it.
    if (!datagrams_out.empty()) {
      auto& d = datagrams_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, max, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // Accepted or impossible to send, the datagram leaves the queue and a sender waiting for
      // room is woken. If it merely found no room or no congestion window, it stays at the front
      // for another attempt.
      if (accepted || nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        datagrams_out.pop_front();
        signal.cancel();
      }
      // After WRITE_MORE ngtcp2 expects the next write to continue the same packet in the same
      // buffer. run_bytes has not moved and nothing is awaited on this way round, so both hold.
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_STATE ||
          nwrite == NGTCP2_ERR_INVALID_ARGUMENT)
        continue;
    } else {
      std::shared_ptr<QuicStreamState> s;
      // Clears out entries that closed, were stopped or ran empty while queued. tx_listed must be
      // cleared along with the removal, or the stream could not be queued again.
      while (!sendable.empty()) {
        s = find(sendable.front());
        if (s && s->has_pending_send()) break;
        if (s) s->tx_listed = false;
        sendable.pop_front();
        s = nullptr;
      }
      ngtcp2_ssize ndatalen = -1;
      if (s) {
        ngtcp2_vec vecs[16];
        std::size_t nvec = 0;
        uint64_t offset = s->tx_base;
        for (auto& chunk : s->tx) {
          uint64_t end = offset + chunk.size();
          if (end > s->tx_sent && nvec < 16) {
            // Skips what has already been sent. With tx_base at 100, a first chunk of 50 bytes and
            // tx_sent at 120, sending resumes 20 bytes into that chunk with 30 left.
            std::size_t skip = std::size_t(s->tx_sent > offset ? s->tx_sent - offset : 0);
            vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
          }
          offset = end;
        }
        bool all = offset == s->tx_end;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s->tx_fin && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max, &ndatalen,
                                           flags, s->id, vecs, nvec, ts);
        if (ndatalen >= 0) {
          s->tx_sent += uint64_t(ndatalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end)
            s->tx_fin_sent = true;
        }
        // The stream leaves the queue, otherwise the loop would pick it again forever. A blocked
        // one returns through on_extend_stream; for the other two errors sending is over, and the
        // writer is woken to learn it.
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          s->tx_listed = false;
          sendable.pop_front();
          if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            s->tx_stopped = s->tx_stopped.value_or(0);
            s->signal.cancel();
          }
          continue;
        }
        // Round robin between the streams with data.
        sendable.pop_front();
        s->tx_listed = false;
        list_sendable(*s);
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      } else {
        // With no data left, ngtcp2 is still asked for packets, because acknowledgements, credit
        // updates, handshake data, probes and retransmissions come out this way too.
        nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max, &ndatalen,
                                           NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
      }
    }
    if (nwrite < 0) {
      fail_liberr(int(nwrite));
      co_return;
    }
    // Zero means nothing is left to send or the congestion window is full. Streams still queued
    // keep their places, and the next acknowledgement or timer brings the driver back here.
    if (nwrite == 0) break;
    const auto size = std::size_t(nwrite);
    const auto to = destination(ps.path);
    // Segments have to share one size and one target, and just the last may be shorter. A larger
    // packet or another destination therefore starts a new run.
    if (count > 0 && (size > segment || to != run_to)) {
      // It cannot join the run: the run goes, this packet starts the next
      // (flush may grow the buffer, which keeps its bytes but moves them).
      const std::size_t at = run_bytes;
      co_await flush();
      if (self.closed_) co_return;
      // Source and target can overlap: after a run of one 1000-byte packet, a 1400-byte one moves
      // from offset 1000 to 0. This calls for memmove rather than memcpy.
      std::memmove(packet.data(), packet.data() + at, size);
    }
    if (count == 0) {
      segment = size;
      run_to = to;
    }
    run_bytes += size;
    ++count;
    probe_written();
    // A shorter packet ends a run, as a segmented send can only end on one.
    if (size < segment || count >= run_limit) {
      co_await flush();
      if (self.closed_) co_return;
    }
    // ngtcp2 fills in the path anew for the next packet, and time has passed if a run was sent, so
    // none of the three values may be carried over.
    ngtcp2_path_storage_zero(&ps);
    pi = {};
    ts = quic_now();
  }
  if (count > 0) co_await flush();
}

asio::awaitable<void> QuicConnection::Private::send_run(std::size_t bytes, std::size_t segment,
                                                        const Udp::endpoint& to) {
  std::size_t done = 0;
  while (done < bytes && !self.closed_) {
    std::size_t sent = 0;
    ErrorCode ec = self.socket_->try_send_run(std::span<const uint8_t>(packet.data() + done, bytes - done), segment,
                                              to, sent);
    // The socket counts datagrams, not bytes. For 3000 bytes in segments of 1200, two sent give
    // 2400; the last one holds 600 but counts as a full segment, giving 3600, which the bound
    // brings back to 3000.
    done = std::min(bytes, done + sent * segment);
    // Any other error drops what is left of the run, as lost on the way:
    // the connection's loss recovery sends it again.
    if (ec != asio::error::would_block) break;
    if (auto wec = co_await self.socket_->wait_writable()) break;
  }
}

// The one coroutine that writes packets and handles expiry. It holds a reference to the
// connection, so a started connection lives until it is closed, even if its users drop it. Between
// the test of write_needed and the sleep at the end nothing else can run, so no wake-up slips
// through.
asio::awaitable<void> QuicConnection::Private::drive(std::shared_ptr<QuicConnection> keep) {
  while (!self.closed_) {
    if (write_needed) {
      write_needed = false;
      co_await write_pass();
      continue;
    }
    // Tested after write_needed, and close() sets both, so one more write pass runs before the
    // close packet and what the congestion window allows still goes out.
    if (closing) {
      finish(pending_reason, &pending_close);
      break;
    }
    if (probe_deadline && *probe_deadline <= quic_now()) {
      // What came in meanwhile is read first: a driver woken late (a
      // loaded machine) must not take an answer waiting to be read for none.
      co_await asio::post(self.executor_, asio::use_awaitable);
      if (self.closed_) break;
      if (probe_deadline && *probe_deadline <= quic_now()) {
        self.close_at_once(0, "no answer from the peer");
        break;
      }
      continue;
    }
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // ngtcp2 knows nothing of the probe's deadline, so the driver must wake for whichever comes
    // first.
    if (probe_deadline) expiry = std::min(expiry, *probe_deadline);
    if (expiry <= quic_now()) {
      handle_expiry();
      // Handling an expiry only updates ngtcp2's state; the probes or retransmissions it calls for
      // come out of the write pass that follows. If the connection ended instead, the loop
      // condition stops the driver first.
      write_needed = true;
      continue;
    }
    timer.expires_at(quic_time_point(expiry));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Runs for clients alone. The batch is reused from round to round, and feeding stops within a
// batch as soon as one of its packets ends the connection. The post after a long burst lets the
// driver send acknowledgements under steady input.
asio::awaitable<void> QuicConnection::Private::receive_loop(std::shared_ptr<QuicConnection> keep) {
  ReceiveBatch batch;
  std::size_t burst = 0;
  while (!self.closed_) {
    auto ec = co_await self.socket_->receive_batch(batch);
    if (self.closed_) break;
    if (ec) {
      // An ICMP error of an earlier datagram; the connection's timers decide.
      if (ec == asio::error::connection_refused) continue;
      finish(ec.message(), nullptr);
      break;
    }
    for (std::size_t i = 0; i < batch.size() && !self.closed_; ++i) self.feed(batch.datagram(i), batch.sender(i));
    burst += batch.size();
    if (burst >= kQuicBurst) {
      burst = 0;
      co_await asio::post(self.executor_, asio::use_awaitable);
    }
  }
}

QuicConnection::QuicConnection(asio::any_io_executor executor, PacketSocketPtr socket,
                               const Udp::endpoint& remote, bool server)
    : executor_(std::move(executor)), socket_(std::move(socket)), remote_(remote),
      local_(socket_->local_endpoint()), server_(server) {
  // An unspecified local address of the remote's family keeps the path stable.
  if (remote_.address().is_v6() && local_.address().is_v4())
    local_ = Udp::endpoint(asio::ip::address_v6::any(), local_.port());
  // Created last, because the private state builds its timers from executor_, which has to be set
  // by then.
  p_ = std::make_unique<Private>(*this);
}

QuicConnection::~QuicConnection() = default;

Result<std::shared_ptr<QuicConnection>> QuicConnection::create_client(
    asio::any_io_executor executor, PacketSocketPtr socket, const Udp::endpoint& remote,
    const QuicClientConfig& config) {
  // Without an engine GnuTLS handles the handshake and on_verify calls the verifier with no null
  // test, so its absence has to be caught here.
  if (!config.verifier && !config.tls_engine) return SkarnError::crypto("quic: a client needs a certificate verifier");
  std::shared_ptr<QuicConnection> c(new QuicConnection(std::move(executor), std::move(socket), remote, false));
  auto& p = *c->p_;
  p.settings = config.transport;
  p.verifier = config.verifier;
  p.server_name = config.server_name;
  p.conn_ref.get_conn = Private::on_get_conn;
  p.conn_ref.user_data = c.get();
  if (config.tls_engine) {
    p.own = config.tls_engine;
  } else {
    if (gnutls_certificate_allocate_credentials(&p.client_creds) != 0)
      return SkarnError::crypto("quic: cannot allocate TLS credentials");
    gnutls_certificate_set_verify_function(p.client_creds, Private::on_verify);
    // Early data is allowed, but without the EndOfEarlyData message, which TLS over QUIC does not
    // use.
    if (gnutls_init(&p.tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return SkarnError::crypto("quic: cannot create a TLS session");
    if (gnutls_priority_set_direct(p.tls, kQuicPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(p.tls) != 0)
      return SkarnError::crypto("quic: cannot configure the TLS session");
    gnutls_session_set_ptr(p.tls, &p.conn_ref);
    gnutls_credentials_set(p.tls, GNUTLS_CRD_CERTIFICATE, p.client_creds);
    SKARN_TRY_VOID(quic_set_alpn(p.tls, config.alpn));
    ErrorCode ec;
    asio::ip::make_address(config.server_name, ec);
    // The name is sent to the server just when it does not parse as an IP address, since the TLS
    // server name extension has no place for literal addresses. The certificate check uses
    // server_name in either case.
    if (!config.server_name.empty() && ec)
      gnutls_server_name_set(p.tls, GNUTLS_NAME_DNS, config.server_name.data(), config.server_name.size());
  }

  ngtcp2_cid dcid, scid;
  dcid.datalen = kQuicCidLength;
  quic_random(dcid.data, dcid.datalen);
  scid.datalen = kQuicCidLength;
  quic_random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Private::fill_params(settings, params, config.transport);
  auto cb = Private::callbacks(false, p.own != nullptr);
  // Puts on_decrypt in front of the function chosen by callbacks(). This has to happen before the
  // connection is created, as ngtcp2 copies the table then.
  p.inner_decrypt = std::exchange(cb.decrypt, Private::on_decrypt);
  auto path = p.path_to(c->remote_);
  int rv = ngtcp2_conn_client_new(&p.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) return SkarnError::crypto(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  if (p.tls) ngtcp2_conn_set_tls_native_handle(p.conn, p.tls);
  // Transport parameters remembered from an earlier connection tell ngtcp2 which limits hold for
  // early data, before the server's new ones arrive. If they cannot be decoded they are ignored,
  // and the connection goes on without them.
  if (p.own && !config.early_transport_parameters.empty()) {
    ngtcp2_transport_params remembered;
    if (ngtcp2_decode_transport_params(&remembered, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                       config.early_transport_parameters.data(),
                                       config.early_transport_parameters.size()) == 0)
      ngtcp2_conn_set_early_remote_transport_params(p.conn, &remembered);
  }
  if (config.transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        p.conn, ngtcp2_duration(config.transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return c;
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::create_server(
    asio::any_io_executor executor, PacketSocketPtr socket, const Udp::endpoint& remote,
    std::span<const uint8_t> initial_packet, const QuicServerConfig& config, ConnectionIdHook hook,
    std::string_view validated_original_dcid) {
  ngtcp2_pkt_hd hd;
  // Reads just the header and consumes nothing: the same packet still has to go through feed()
  // once the connection exists.
  if (ngtcp2_accept(&hd, initial_packet.data(), initial_packet.size()) != 0)
    return SkarnError::crypto("quic: not an initial packet");
  std::shared_ptr<QuicConnection> c(new QuicConnection(std::move(executor), std::move(socket), remote, true));
  auto& p = *c->p_;
  p.settings = config.transport;
  p.server_creds = config.credentials;
  p.conn_ref.get_conn = Private::on_get_conn;
  p.conn_ref.user_data = c.get();
  if (config.tls_engine) {
    p.own = config.tls_engine();
    if (!p.own) return SkarnError::crypto("quic: no TLS engine for the connection");
    p.refused_hook = config.refused;
  } else {
    if (gnutls_init(&p.tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return SkarnError::crypto("quic: cannot create a TLS session");
    if (gnutls_priority_set_direct(p.tls, kQuicPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(p.tls) != 0)
      return SkarnError::crypto("quic: cannot configure the TLS session");
    gnutls_session_set_ptr(p.tls, &p.conn_ref);
    gnutls_credentials_set(p.tls, GNUTLS_CRD_CERTIFICATE, config.credentials->get());
    SKARN_TRY_VOID(quic_set_alpn(p.tls, config.alpn));
  }

  ngtcp2_cid scid;
  scid.datalen = kQuicCidLength;
  quic_random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Private::fill_params(settings, params, config.transport);
  if (validated_original_dcid.empty()) {
    // Without a Retry, the destination ID in this packet is the one the client first made up, and
    // the client checks that it gets it back.
    params.original_dcid = hd.dcid;
  } else {
    // The client came back with a Retry token: the handshake confirms the
    // connection ID of its first Initial and the one the Retry gave it, and
    // its address counts as validated (no amplification limit).
    ngtcp2_cid_init(&params.original_dcid, reinterpret_cast<const uint8_t*>(validated_original_dcid.data()),
                    validated_original_dcid.size());
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.initial_scid = scid;
  // Has to come from the same function as quic_stateless_reset uses, or the client would not
  // recognise a reset for this ID.
  server_reset_token(scid.data, scid.datalen, params.stateless_reset_token);
  params.stateless_reset_token_present = 1;
  auto cb = Private::callbacks(true, p.own != nullptr);
  p.inner_decrypt = std::exchange(cb.decrypt, Private::on_decrypt);
  auto path = p.path_to(c->remote_);
  // The client's source ID becomes the destination of packets sent back, and the fresh scid is the
  // one the client should use from now on.
  int rv = ngtcp2_conn_server_new(&p.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return SkarnError::crypto(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  if (p.tls) ngtcp2_conn_set_tls_native_handle(p.conn, p.tls);
  // Set once creation can no longer fail, so a failed attempt announces no IDs. Two are announced:
  // the client keeps sending to its first choice until it has seen an answer, and to scid
  // afterwards.
  p.cid_hook = std::move(hook);
  p.add_cid(hd.dcid.data, hd.dcid.datalen);
  p.add_cid(scid.data, scid.datalen);
  return c;
}

// Needs the connection to be held by a shared_ptr already. The first wake-up makes a client send
// its first packet; a server has nothing to say until it is fed.
void QuicConnection::start() {
  auto keep = shared_from_this();
  p_->started = true;
  asio::co_spawn(executor_, p_->drive(keep), asio::detached);
  if (!server_) asio::co_spawn(executor_, p_->receive_loop(keep), asio::detached);
  p_->wake_writer();
}

void QuicConnection::feed(std::span<const uint8_t> packet, const Udp::endpoint& from) {
  if (closed_) return;
  // The client keeps one path: hopping and obfuscating sockets may report
  // other ports, and the server's address is fixed for the connection.
  auto path = p_->path_to(server_ ? from : remote_);
  ngtcp2_pkt_info pi{};
  // Taken before the packet is read, since reading may settle the decision. If the hello spans two
  // datagrams, both are held: a refusal hands over the two in order, while an acceptance discards
  // the copies.
  const bool holding = server_ && p_->own && !p_->own->quic_hello_decided();
  if (holding) p_->held.emplace_back(packet.begin(), packet.end());
  p_->decrypted = false;
  // The previous value is put back afterwards, so a feed() of another connection nested inside a
  // callback leaves the outer one in place.
  Private* const outer = std::exchange(reading, p_.get());
  int rv = ngtcp2_conn_read_pkt(p_->conn, &path, &pi, packet.data(), packet.size(), quic_now());
  reading = outer;
  // Only a packet that decrypted is word from the peer: ngtcp2 takes in
  // (returning 0) also what it silently drops, such as a stateless reset
  // it cannot match.
  if (p_->decrypted) {
    last_heard_ = std::chrono::steady_clock::now();
    p_->peer_heard();
  } else {
    p_->doubt_peer();
  }
  if (p_->refused) {
    // Not a word to this client: its datagrams, these first, go elsewhere.
    auto held = std::move(p_->held);
    auto hook = std::move(p_->refused_hook);
    // Withdrawing the IDs in finish() may drop the owner's last reference, yet socket_ is still
    // used below. The hook and the packets were moved out before for the same reason: they have to
    // outlast the end of the connection.
    auto keep = shared_from_this();
    p_->finish("refused by the TLS engine", nullptr);
    if (hook) hook(from, std::move(held), socket_);
    return;
  }
  if (holding && p_->own->quic_hello_decided()) p_->held.clear();
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      p_->draining = true;
      p_->finish(p_->stateless_reset ? std::string("stateless reset by peer") : p_->peer_close_text(), nullptr);
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      p_->finish("connection dropped", nullptr);
      return;
    }
    // The packet was unusable but the connection is unharmed, so nothing is sent.
    if (rv == NGTCP2_ERR_DISCARD_PKT) return;
    p_->fail_liberr(rv);
    return;
  }
  // Reading may have produced acknowledgements, credit or handshake data to send, and it may have
  // moved ngtcp2's deadlines, which the driver has to read again.
  p_->wake_writer();
}

// Completion is tested before closure, so a connection that finished its handshake and closed
// since still reports success here; the next operation returns the error.
asio::awaitable<Result<void>> QuicConnection::wait_handshake() {
  auto keep = shared_from_this();
  while (!p_->handshake_done) {
    if (closed_) co_return quic_error(close_reason().value_or("connection closed"));
    co_await quic_wait(p_->signal);
  }
  co_return ok();
}

asio::awaitable<Result<QuicStreamPtr>> QuicConnection::open_stream() { co_return co_await open_local_stream(true); }

asio::awaitable<Result<QuicStreamPtr>> QuicConnection::open_uni_stream() {
  co_return co_await open_local_stream(false);
}

asio::awaitable<Result<QuicStreamPtr>> QuicConnection::open_local_stream(bool bidi) {
  auto keep = shared_from_this();
  // Wakes the waiters below once the wait for stream credit is over.
  asio::steady_timer deadline(executor_);
  // Shared with the timer's handler, which can still run after this coroutine has returned and its
  // locals are gone.
  auto waited_out = std::make_shared<bool>(false);
  bool deadline_set = false;
  for (;;) {
    if (is_closed()) co_return quic_error(close_reason().value_or("connection closed"));
    if (p_->retiring) co_return quic_error("quic: the connection is retired and opens no streams");
    int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(p_->conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(p_->conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<QuicStreamState>(executor_, id);
      if (!bidi) s->rx_fin = true;  // nothing to read on our own unidirectional stream
      p_->streams.emplace(id, s);
      co_return std::make_unique<QuicStream>(keep, std::move(s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return quic_error(fmt::format("quic: cannot open a stream: {}", ngtcp2_strerror(rv)));
    // Looked at after another attempt to open, so credit that arrives together with the deadline
    // still wins. A peer that gave none for this long is not asked again: the connection is
    // retired, and its open bidirectional streams run to their end.
    if (*waited_out) {
      retire();
      co_return quic_error("quic: the peer's stream limit stays reached");
    }
    // Armed at the first refusal and not again, so the limit covers the whole wait however often
    // the shared signal wakes this coroutine.
    if (!deadline_set) {
      deadline_set = true;
      deadline.expires_after(p_->settings.stream_open_wait);
      auto on_deadline = [keep, waited_out](const boost::system::error_code& ec) {
        if (ec) return;
        *waited_out = true;
        keep->p_->signal.cancel();
      };
      deadline.async_wait(std::move(on_deadline));
    }
    co_await quic_wait(p_->signal);
  }
}

asio::awaitable<Result<QuicStreamPtr>> QuicConnection::accept_stream() {
  auto keep = shared_from_this();
  for (;;) {
    // The queue is emptied before closure is reported, so streams that arrived ahead of the end
    // are still handed out.
    if (!p_->incoming_bidi.empty()) {
      auto s = std::move(p_->incoming_bidi.front());
      p_->incoming_bidi.pop_front();
      co_return std::make_unique<QuicStream>(keep, std::move(s));
    }
    if (closed_) co_return quic_error(close_reason().value_or("connection closed"));
    co_await quic_wait(p_->signal);
  }
}

asio::awaitable<Result<QuicStreamPtr>> QuicConnection::accept_uni_stream() {
  auto keep = shared_from_this();
  for (;;) {
    if (!p_->incoming_uni.empty()) {
      auto s = std::move(p_->incoming_uni.front());
      p_->incoming_uni.pop_front();
      s->tx_fin_sent = true;  // nothing to write on the peer's unidirectional stream
      co_return std::make_unique<QuicStream>(keep, std::move(s));
    }
    if (closed_) co_return quic_error(close_reason().value_or("connection closed"));
    co_await quic_wait(p_->signal);
  }
}

// The largest payload that fits one packet now, or nothing when the handshake is not done or the
// peer takes no datagrams. With a 16-byte peer ID the overhead is 40, so a 1200-byte path leaves
// 1160. A peer's frame limit of 1000 leaves 997 and then decides.
std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  if (!p_->handshake_done || closed_) return std::nullopt;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(p_->conn);
  if (!remote || remote->max_datagram_frame_size == 0) return std::nullopt;
  // Short header, the peer's connection ID, the longest packet number, the
  // AEAD tag and the DATAGRAM frame's type and length.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(p_->conn)->datalen + 4 + 16 + 1 + 2;
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(p_->conn);
  if (path <= overhead) return std::nullopt;
  std::size_t frame_limit = remote->max_datagram_frame_size > 3 ? remote->max_datagram_frame_size - 3 : 0;
  return std::min(path - overhead, frame_limit);
}

// Returns once the datagram is copied into the queue, not when it is sent. The size is checked
// again after each wait, because the path's packet size can change meanwhile and closure can
// intervene.
asio::awaitable<Result<void>> QuicConnection::send_datagram(std::span<const uint8_t> datagram) {
  auto keep = shared_from_this();
  for (;;) {
    if (is_closed()) co_return quic_error(close_reason().value_or("connection closed"));
    auto max = max_datagram_size();
    if (!max) co_return quic_error("quic: the peer accepts no datagrams");
    if (datagram.size() > *max)
      co_return SkarnError::io(std::make_error_code(std::errc::message_size),
                               fmt::format("quic: datagram of {} bytes exceeds {}", datagram.size(), *max));
    if (p_->datagrams_out.size() < kQuicDatagramQueue) break;
    co_await quic_wait(p_->signal);
  }
  p_->datagrams_out.emplace_back(datagram.begin(), datagram.end());
  p_->wake_writer();
  co_return ok();
}

asio::awaitable<Result<std::vector<uint8_t>>> QuicConnection::receive_datagram() {
  auto keep = shared_from_this();
  for (;;) {
    if (!p_->datagrams_in.empty()) {
      auto d = std::move(p_->datagrams_in.front());
      p_->datagrams_in.pop_front();
      co_return d;
    }
    if (closed_) co_return quic_error(close_reason().value_or("connection closed"));
    co_await quic_wait(p_->signal);
  }
}

// Asks the driver to close, and returns before that has happened; use wait_closed() to await it. A
// second call is ignored, so the first code and reason stand. Without a driver nobody would act on
// the request, so a connection that was not started ends right here.
void QuicConnection::close(uint64_t app_error_code, std::string_view reason) {
  if (closed_ || p_->closing) return;
  p_->closing = true;
  // The reason's bytes must outlive the request: the driver sends it later.
  p_->pending_reason = std::string(reason);
  ngtcp2_connection_close_error_default(&p_->pending_close);
  ngtcp2_connection_close_error_set_application_error(
      &p_->pending_close, app_error_code,
      reinterpret_cast<const uint8_t*>(p_->pending_reason.data()), p_->pending_reason.size());
  if (!p_->started) {
    p_->finish(p_->pending_reason, &p_->pending_close);
    return;
  }
  p_->wake_writer();
}

// Ends the connection within the call, without waiting for queued data, and overrides a close()
// still pending. `text` stays alive until finish() returns because the error merely points at its
// bytes. Before start() nothing is sent to the peer.
void QuicConnection::close_at_once(uint64_t app_error_code, std::string_view reason) {
  if (closed_) return;
  std::string text(reason);
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, app_error_code,
                                                      reinterpret_cast<const uint8_t*>(text.data()), text.size());
  p_->finish(text, p_->started ? &error : nullptr);
}

// True from the moment close() is called, unlike closed_, so that no new streams or datagrams
// start while the driver is still finishing.
bool QuicConnection::is_closed() const { return closed_ || p_->closing; }

// Stops new local streams and lets the bidirectional ones run out. With none open it closes at
// once; otherwise on_stream_close completes the job.
void QuicConnection::retire() {
  p_->retiring = true;
  p_->close_if_retired();
}

bool QuicConnection::accepts_streams() const { return !is_closed() && !p_->retiring; }

// Builds a reset for a packet whose connection is unknown here, from nothing but the connection
// ID. The result is empty when `size` is too small for the fixed parts or when ngtcp2 reports a
// failure, so callers must test for that before sending.
std::vector<uint8_t> quic_stateless_reset(std::span<const uint8_t> dcid, std::size_t size) {
  // One byte of header, at least five unpredictable ones, then the token.
  constexpr std::size_t kMin = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (size < std::max<std::size_t>(kMin, 21)) return {};
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  server_reset_token(dcid.data(), dcid.size(), token);
  std::vector<uint8_t> unpredictable(size), out(size);
  quic_random(unpredictable.data(), unpredictable.size());
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token, unpredictable.data(),
                                            size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return {};
  out.resize(std::size_t(n));
  return out;
}

std::optional<std::string> QuicConnection::close_reason() const {
  if (p_->close_reason) return p_->close_reason;
  if (p_->closing) return p_->pending_reason;
  return std::nullopt;
}

asio::awaitable<void> QuicConnection::wait_closed() {
  auto keep = shared_from_this();
  while (!closed_) co_await quic_wait(p_->signal);
}

transport::tls13::QuicHandshake* QuicConnection::tls_engine() const { return p_->own.get(); }

bool QuicConnection::early_data_rejected() const {
  return p_->conn && ngtcp2_conn_get_early_data_rejected(p_->conn) != 0;
}

// Empty when nothing was agreed, or not yet. The GnuTLS result points into the session, hence the
// copy.
std::string QuicConnection::alpn() const {
  if (p_->own) return p_->own->quic_alpn().value_or(std::string());
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(p_->tls, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Works on the GnuTLS session alone; with an engine there is none and an error is returned. Both
// sides obtain equal bytes for equal label, context and length, and the secrets exist only after
// the handshake.
Result<std::vector<uint8_t>> QuicConnection::export_keying_material(std::span<const uint8_t> label,
                                                                    std::span<const uint8_t> context,
                                                                    std::size_t length) const {
  if (!p_->handshake_done) return SkarnError::crypto("quic: the handshake has not completed");
  if (!p_->tls) return SkarnError::crypto("quic: no keying material export on this connection");
  std::vector<uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(p_->tls, label.size(), reinterpret_cast<const char*>(label.data()),
                              context.size(), reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv != 0) return SkarnError::crypto(fmt::format("quic: keying material export: {}", gnutls_strerror(rv)));
  return out;
}

// Returns a connection that is ready for use. On failure nothing has to be cleaned up by the
// caller: wait_handshake reports an error only for a closed connection, and its coroutines end by
// themselves.
asio::awaitable<Result<std::shared_ptr<QuicConnection>>> quic_connect(
    PacketSocketPtr socket, const Udp::endpoint& remote, const QuicClientConfig& config) {
  auto executor = co_await asio::this_coro::executor;
  auto created = QuicConnection::create_client(executor, std::move(socket), remote, config);
  if (!created) co_return std::move(created).error();
  auto connection = std::move(created).value();
  connection->start();
  auto handshake = co_await connection->wait_handshake();
  if (!handshake) co_return std::move(handshake).error();
  co_return connection;
}

// Returns before the handshake is done, so a caller may queue stream data for the early flight. A
// failed handshake shows up later, through wait_handshake() or the first failing operation.
Result<std::shared_ptr<QuicConnection>> quic_connect_early(asio::any_io_executor executor, PacketSocketPtr socket,
                                                           const Udp::endpoint& remote, const QuicClientConfig& config) {
  auto created = QuicConnection::create_client(std::move(executor), std::move(socket), remote, config);
  if (!created) return std::move(created).error();
  auto connection = std::move(created).value();
  connection->start();
  return connection;
}

// QuicStream

QuicStream::QuicStream(std::shared_ptr<QuicConnection> connection,
                       std::shared_ptr<QuicStreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

QuicStream::~QuicStream() {
  auto& s = *state_;
  // Set before anything else so that bytes arriving from now on are credited back by
  // on_recv_stream_data instead of piling up unread.
  s.released = true;
  if (connection_->closed_ || s.closed) return;
  auto* conn = connection_->p_->conn;
  // Unread bytes are given back; the send side is reset unless it finished
  // (then what is queued still goes out).
  std::size_t unread = s.rx.size() - s.rx_pos;
  // With 500 bytes received and 200 read, credit for 300 is returned. Without it the connection's
  // window, shared by its streams, would shrink for good with each abandoned stream.
  if (unread > 0) {
    ngtcp2_conn_extend_max_stream_offset(conn, s.id, unread);
    ngtcp2_conn_extend_max_offset(conn, unread);
  }
  s.rx.clear();
  s.rx_pos = 0;
  if (!s.rx_fin && !s.rx_reset) {
    // Asks the peer to stop sending. A unidirectional stream of the peer is also removed here with
    // its credit returned, as no one will wait for its end any longer.
    ngtcp2_conn_shutdown_stream_read(conn, s.id, 0);
    connection_->p_->end_peer_uni_stream(s.id);
  }
  if (!s.tx_fin && !s.tx_fin_sent) ngtcp2_conn_shutdown_stream_write(conn, s.id, 0);
  connection_->p_->wake_writer();
}

int64_t QuicStream::id() const { return state_->id; }

// Buffered bytes come before any ending, so a reader gets all that arrived before it sees the end
// of the stream, a reset or the closed connection. A cancel is the exception and wins at once.
asio::awaitable<IoResult> QuicStream::read_some(asio::mutable_buffer buffer) {
  auto& s = *state_;
  auto keep = connection_;
  for (;;) {
    if (s.cancelled) co_return IoResult{asio::error::operation_aborted, 0};
    if (s.rx_pos < s.rx.size()) {
      std::size_t n = std::min(buffer.size(), s.rx.size() - s.rx_pos);
      std::memcpy(buffer.data(), s.rx.data() + s.rx_pos, n);
      s.rx_pos += n;
      if (s.rx_pos == s.rx.size()) {
        s.rx.clear();
        s.rx_pos = 0;
      }
      // Credit goes back as bytes are taken, which lets the peer send more. The driver has to be
      // woken to carry it, or a peer that has used up its window would stay stuck.
      if (!connection_->closed_ && !s.closed) {
        ngtcp2_conn_extend_max_stream_offset(connection_->p_->conn, s.id, n);
        ngtcp2_conn_extend_max_offset(connection_->p_->conn, n);
        connection_->p_->wake_writer();
      }
      co_return IoResult{{}, n};
    }
    if (buffer.size() == 0) co_return IoResult{{}, 0};
    if (s.rx_fin) co_return IoResult{asio::error::eof, 0};
    if (s.rx_reset) co_return IoResult{asio::error::connection_reset, 0};
    if (connection_->closed_) co_return IoResult{asio::error::connection_aborted, 0};
    co_await quic_wait(s.signal);
  }
}

// Accepts as much as fits and may take less than was offered. With 1,000,000 bytes outstanding, a
// buffer of 100,000 gets 48,576 accepted, up to the limit of 1,048,576. Success means the bytes
// are queued, not that the peer has them.
asio::awaitable<IoResult> QuicStream::write_some(asio::const_buffer buffer) {
  auto& s = *state_;
  auto keep = connection_;
  for (;;) {
    if (s.cancelled) co_return IoResult{asio::error::operation_aborted, 0};
    if (s.tx_fin || s.tx_fin_sent) co_return IoResult{asio::error::broken_pipe, 0};
    if (s.tx_stopped || s.closed) co_return IoResult{asio::error::connection_reset, 0};
    if (connection_->closed_) co_return IoResult{asio::error::connection_aborted, 0};
    // Outstanding bytes count from tx_base, which moves by whole chunks. After a single write of
    // the full limit, the next writer therefore waits until that entire chunk is acknowledged.
    if (s.tx_end - s.tx_base < kQuicStreamSendLimit) break;
    co_await quic_wait(s.signal);
  }
  std::size_t n = std::min<std::size_t>(buffer.size(), kQuicStreamSendLimit - (s.tx_end - s.tx_base));
  if (n == 0) co_return IoResult{{}, 0};
  const auto* data = static_cast<const uint8_t*>(buffer.data());
  // The copy must keep its address until it is acknowledged, as ngtcp2 refers to it for
  // retransmission. Adding to or removing from the ends of the deque leaves the chunks' own memory
  // where it is.
  s.tx.emplace_back(data, data + n);
  s.tx_end += n;
  connection_->p_->list_sendable(s);
  connection_->p_->wake_writer();
  co_return IoResult{{}, n};
}

// Marks the end of sending and returns without waiting for delivery. The FIN follows the bytes
// already queued, and calling this again succeeds without effect.
asio::awaitable<ErrorCode> QuicStream::shutdown() {
  auto& s = *state_;
  if (connection_->closed_) co_return asio::error::connection_aborted;
  if (s.tx_fin || s.tx_fin_sent) co_return ErrorCode{};
  s.tx_fin = true;
  connection_->p_->list_sendable(s);
  connection_->p_->wake_writer();
  co_return ErrorCode{};
}

// A purely local stop: the peer is told nothing until the stream is reset or its handle destroyed.
// Reader and writer share the signal, so both wake and fail.
void QuicStream::cancel() {
  state_->cancelled = true;
  state_->signal.cancel();
}

// Aborts both directions with the same code. The local flags are set here too, so that a pending
// read or write fails now instead of waiting for ngtcp2 to report the stream closed.
void QuicStream::reset(uint64_t app_error_code) {
  auto& s = *state_;
  if (connection_->closed_ || s.closed) return;
  ngtcp2_conn_shutdown_stream(connection_->p_->conn, s.id, app_error_code);
  s.tx_stopped = app_error_code;
  s.rx_reset = app_error_code;
  s.signal.cancel();
  connection_->p_->wake_writer();
}

// QuicServerCredentials

Result<std::shared_ptr<const QuicServerCredentials>> QuicServerCredentials::load(
    const tls::TlsIdentity& identity) {
  if (identity.certificates.empty()) return SkarnError::crypto("quic: no certificate");
  gnutls_certificate_credentials_t creds = nullptr;
  if (gnutls_certificate_allocate_credentials(&creds) != 0)
    return SkarnError::crypto("quic: cannot allocate TLS credentials");
  // Takes ownership right after the allocation, so that each early return below frees the
  // credentials.
  std::shared_ptr<const QuicServerCredentials> owner(new QuicServerCredentials(creds));
  std::vector<gnutls_pcert_st> chain(identity.certificates.size());
  std::size_t imported = 0;
  // Releases just the certificates that were read. If the third of three fails, `imported` is 2
  // and the untouched entry is left alone.
  auto release_chain = [&] {
    for (std::size_t i = 0; i < imported; ++i) gnutls_pcert_deinit(&chain[i]);
  };
  for (const auto& der : identity.certificates) {
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), unsigned(der.size())};
    if (gnutls_pcert_import_x509_raw(&chain[imported], &d, GNUTLS_X509_FMT_DER, 0) != 0) {
      release_chain();
      return SkarnError::crypto("quic: cannot read the certificate");
    }
    ++imported;
  }
  gnutls_privkey_t key = nullptr;
  gnutls_privkey_init(&key);
  gnutls_datum_t kd{const_cast<unsigned char*>(identity.key.der.data()),
                    unsigned(identity.key.der.size())};
  if (gnutls_privkey_import_x509_raw(key, &kd, GNUTLS_X509_FMT_DER, nullptr, 0) != 0) {
    gnutls_privkey_deinit(key);
    release_chain();
    return SkarnError::crypto("quic: cannot read the private key");
  }
  // The credentials own the chain and the key from here on.
  if (gnutls_certificate_set_key(creds, nullptr, 0, chain.data(), int(chain.size()), key) != 0) {
    gnutls_privkey_deinit(key);
    release_chain();
    return SkarnError::crypto("quic: the certificate does not match the key");
  }
  return owner;
}

QuicServerCredentials::~QuicServerCredentials() { gnutls_certificate_free_credentials(creds_); }

}  // namespace skarn::proxy::quic

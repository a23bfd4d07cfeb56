/*
 * Carries proxied TCP streams and UDP sessions to a server over one shared QUIC connection.
 * make_connection resolves the server, connects, logs in over HTTP/3 and starts the background
 * datagram reader and, with keep-alives on, a watcher for silence. open_stream then gives a TCP
 * session a QUIC stream of its own. open_datagram enters a session ID in the connection's
 * `sessions` map, by which receive_datagrams routes what comes back. usable judges whether a
 * connection may take more sessions, and release lets go of one that is stopped or replaced.
 */
#include "skarn-lib/proxy/hysteria2/hysteria2_outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/engine_loop.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_sockets.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_stream.h"
#include "skarn-lib/session/udp_packet.h"
#include "skarn-lib/proxy/stream_carried_datagram.h"

namespace skarn::proxy::hysteria2 {

namespace {

constexpr std::string_view kHystLog = "skarn::proxy::hysteria2";
// Any constant single-label name; the server reads only method and path.
constexpr std::string_view kHystAuthAuthority = "hysteria";
// The one status that counts as a login. An ordinary web server's 200 is a failure.
constexpr int kHystAuthOk = 233;
// Packets that may wait per UDP session between receive_datagrams and recv_from.
constexpr std::size_t kHystUdpChannel = 32;

SkarnError hyst_error(std::string text) { return io_error(IoKind::Other, std::move(text)); }

}  // namespace

// Receiving side of one UDP session. The connection's map and the HysteriaDatagramOutbound both
// own it, so either may let go first.
struct HysteriaUdpSession {
  HysteriaUdpSession(const asio::any_io_executor& executor, session::SocksAddr recorded)
      : incoming(executor, kHystUdpChannel), address(std::move(recorded)) {}
  runtime::Channel<session::UdpPacket> incoming;
  Defragger defragger;
  // The destination the session was opened with; incoming packets carry it as their destination
  // address.
  session::SocksAddr address;
};

namespace {

// One UDP session of the engine over the shared connection.
class HysteriaDatagramOutbound final : public ProxyDatagram {
 public:
  HysteriaDatagramOutbound(std::shared_ptr<HysteriaConnection> connection, uint32_t session_id,
                           std::shared_ptr<HysteriaUdpSession> state)
      : connection_(std::move(connection)), session_id_(session_id), state_(std::move(state)) {}

  // Unregisters the session. The map may have been cleared by release, or the ID may belong to
  // another state by now, so the entry is erased only if it is still this session's own.
  ~HysteriaDatagramOutbound() override {
    log::info(kHystLog, "[udp] [dissociate] closing UDP session [{:#x}]", session_id_);
    state_->incoming.close();
    auto it = connection_->sessions.find(session_id_);
    if (it != connection_->sessions.end() && it->second == state_) connection_->sessions.erase(it);
  }

  // Delivers one packet per call, with the sender's address as the server reported it. An empty
  // result from the channel is passed on as end of file.
  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override {
    auto packet = co_await runtime::receive<session::UdpPacket>(state_->incoming);
    if (!packet) co_return IoResult{asio::error::eof, 0};
    from = packet->src_addr;
    co_return deliver_packet(packet->data, buffer);
  }

  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    // Runs from 0 to 65534 and starts over: a counter of 65535 gives 0 and 65536 gives 1. The
    // fragments of one packet share the ID.
    uint16_t packet_id = uint16_t(packet_counter_++ % 65535);
    // A configured udp_mtu goes before the limit the connection reports. With neither there is no
    // size to cut the fragments to, so the packet is refused with message_size and nothing is
    // sent.
    std::optional<std::size_t> max = connection_->udp_mtu
                                          ? std::optional<std::size_t>(*connection_->udp_mtu)
                                          : connection_->quic->max_datagram_size();
    if (!max) {
      log::warn(kHystLog,
                "err in outgoing_udp of HysteriaDatagramOutbound, msg: hysteria2 udp mtu not set, please "
                "check your disable_mtu_discovery and udp_mtu option");
      co_return IoResult{asio::error::message_size, 0};
    }
    log::trace(kHystLog, "hysteria2 max_frag_size={}", *max);
    auto address = address_text(to);
    auto data = std::span<const uint8_t>(static_cast<const uint8_t*>(payload.data()), payload.size());
    auto fragments = fragment_udp(session_id_, packet_id, address, data, *max);
    for (auto& fragment : fragments) {
      auto sent = co_await connection_->quic->send_datagram(fragment);
      // A packet with a missing fragment cannot be put together, so the rest is not sent.
      if (!sent) {
        log::warn(kHystLog, "err in outgoing_udp of HysteriaDatagramOutbound, msg: {}", sent.error().display());
        co_return IoResult{asio::error::connection_aborted, 0};
      }
    }
    log::trace(kHystLog, "hysteria2 sent {} fragments for session_id={}", fragments.size(), session_id_);
    // Reports the caller's payload size, without the headers that the fragments add.
    co_return IoResult{{}, payload.size()};
  }

  // Acts on the incoming channel alone; a send_to under way is not affected.
  void cancel() override { state_->incoming.cancel(); }

 private:
  std::shared_ptr<HysteriaConnection> connection_;
  uint32_t session_id_;
  std::shared_ptr<HysteriaUdpSession> state_;
  uint32_t packet_counter_ = 0;
};

// With keep-alives on, a server that stopped answering is noticed within
// `limit`: the connection closes and the sessions on it end at once instead
// of at the idle time-out; the next one connects anew. One started anew,
// answering with stateless resets that match nothing here, goes much
// sooner (the connection probes at the first of them and closes when the
// probe goes unanswered); this catches one that went without a word.
asio::awaitable<void> hyst_watch_silence(std::weak_ptr<quic::QuicConnection> weak,
                                         std::chrono::steady_clock::duration limit,
                                         std::chrono::steady_clock::duration period) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(period);
    // as_tuple returns the timer's error as a value, so a cancelled wait does not throw out of the
    // coroutine.
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    // Locked for the length of one check and released before the next wait, so the watcher does
    // not keep the connection alive. It ends once the connection is gone or closed.
    auto quic = weak.lock();
    if (!quic || quic->is_closed()) co_return;
    // Checked once per period, so the close comes up to about one period late: with a limit of 30
    // s and a period of 1 s, after 30 to 31 s of silence.
    if (quic->silent_for() >= limit) {
      log::debug(kHystLog, "the server stopped answering; closing the connection");
      quic->close(0, "no answer");
      co_return;
    }
  }
}

// Accepts 0x20 to 0x7e. Bytes from 0x80 up are refused whether char is signed or not: they are
// negative in the one case and above 0x7e in the other. An empty text passes here and is caught
// when the number is parsed.
bool hyst_visible_ascii(std::string_view v) {
  for (char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

namespace {

// The server is named only if it is a domain; for an IP address the field stays unset.
SharedConnectionIdentity hysteria2_identity(const HystOption& options) {
  return {.name = options.name,
          .server = options.server_is_ip ? std::nullopt : std::optional<std::string>(options.server),
          .proto = OutboundType::Hysteria2,
          .connectors = ConnectorType::Tcp};
}

}  // namespace

// The base class is initialised before opts_, so the identity is read from `options` before they
// are moved away.
Hysteria2Handler::Hysteria2Handler(HystOption options)
    : SharedConnectionOutbound(hysteria2_identity(options)), opts_(std::move(options)) {}

AnyOutboundHandler Hysteria2Handler::create(HystOption options) {
  return std::make_shared<Hysteria2Handler>(std::move(options));
}

// Tells what the server said at the latest successful login, as stored by new_authed_connection.
asio::awaitable<bool> Hysteria2Handler::support_udp() { co_return udp_supported_.load(); }

asio::awaitable<nlohmann::json> Hysteria2Handler::as_map() {
  nlohmann::json m = {{"server", opts_.server}, {"port", opts_.port}};
  if (opts_.sni) m["sni"] = *opts_.sni;
  if (opts_.tls && opts_.tls->verifier().skip_verification()) m["skip-cert-verify"] = true;
  if (opts_.obfs) m["obfs"] = "salamander";
  if (!opts_.alpn.empty()) m["alpn"] = opts_.alpn;
  co_return m;
}

// How long the server may stay silent, or nothing when keep-alives are off, since a quiet
// connection is normal then. Three keep-alive intervals, but at least 5 s: an interval of 10 s
// gives 30 s, and one of 1 s gives 5 s instead of 3 s.
std::optional<std::chrono::steady_clock::duration> Hysteria2Handler::silence_limit() const {
  const auto keep_alive = std::chrono::milliseconds(opts_.quic.keep_alive_interval_ms);
  if (keep_alive.count() <= 0) return std::nullopt;
  return std::max<std::chrono::steady_clock::duration>(3 * keep_alive, std::chrono::seconds(5));
}

// Applies the same limit as hyst_watch_silence, so a silent connection gets no new sessions even
// before the watcher's next look.
bool Hysteria2Handler::usable(const HysteriaConnection& connection) const {
  if (!connection.quic->accepts_streams()) return false;
  const auto limit = silence_limit();
  return !limit || connection.quic->silent_for() < *limit;
}

// A stop or a network change is told by `why`; otherwise the cause is read from the connection's
// state. If it still accepts streams, silence is what made usable refuse it, so it is closed. If
// it accepts none but is still open, the stream limit is reached and it is left to finish.
asio::awaitable<void> Hysteria2Handler::release(std::shared_ptr<HysteriaConnection> old, ConnectionRelease why) {
  if (!old) co_return;
  if (why == ConnectionRelease::Stopped) {
    old->quic->close(0, "engine shutdown");
  } else if (why == ConnectionRelease::NetworkChanged) {
    // Its path may be gone with the old network: a new one goes out on the
    // new network; streams still open on the old one run on while it lasts.
    log::debug(kHystLog, "network changed; replacing the connection");
    old->quic->close(0, "network changed");
  } else if (old->quic->accepts_streams()) {
    log::debug(kHystLog, "the server stopped answering; replacing the connection");
    old->quic->close(0, "no answer");
  } else if (!old->quic->is_closed()) {
    // It opens no more streams; the ones on it run to their end.
    log::debug(kHystLog, "the server's stream limit stays reached; replacing the connection");
  } else {
    log::debug(kHystLog, "old connection closed: {}", old->quic->close_reason().value_or(""));
  }
  // Datagram objects own their session state as well, so they stay valid. Their destructors then
  // find nothing left to erase.
  old->sessions.clear();
}

asio::awaitable<Result<std::shared_ptr<HysteriaConnection>>> Hysteria2Handler::make_connection(
    dns::DnsResolverPtr resolver, const session::Session&) {
  // Adds the server and port to whatever went wrong. The session plays no part, because the
  // connection will serve others too.
  auto made = co_await new_authed_connection(std::move(resolver));
  if (!made) {
    co_return hyst_error(fmt::format("connect to {}:{} failed: {}", opts_.server, opts_.port,
                                     made.error().display()));
  }
  co_return std::move(made).value();
}

// Builds a connection in a fixed order: address, socket, QUIC, HTTP/3, login, background tasks. A
// failure returns at once, and from the HTTP/3 step on it also closes the QUIC connection.
asio::awaitable<Result<std::shared_ptr<HysteriaConnection>>> Hysteria2Handler::new_authed_connection(
    dns::DnsResolverPtr resolver) {
  log::trace(kHystLog, "hysteria2 new_authed_connection_inner: starting connection to {}:{}", opts_.server,
             opts_.port);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::address ip;
  if (opts_.server_is_ip) {
    ErrorCode ec;
    ip = asio::ip::make_address(opts_.server, ec);
    if (ec) co_return hyst_error(fmt::format("invalid server address {}", opts_.server));
  } else {
    auto host = opts_.server;
    auto resolved = co_await resolver->resolve(std::move(host), false);
    // A failed look-up and one that found no address are reported alike. After this check both
    // layers of the result can be unwrapped.
    if (!resolved || !resolved->has_value())
      co_return hyst_error(fmt::format("resolve domain {} failed", opts_.server));
    ip = **resolved;
  }
  Udp::endpoint remote(ip, opts_.port);
  // The local socket must be of the server's address family. Port 0 lets the system choose a free
  // one.
  Udp::endpoint any(ip.is_v6() ? Udp::v6() : Udp::v4(), 0);

  PacketSocketPtr socket;
  if (opts_.obfs) {
    auto plain = quic::UdpPacketSocket::bind(executor, any);
    if (!plain) co_return std::move(plain).error();
    socket = std::make_shared<SalamanderSocket>(std::move(plain).value(), opts_.obfs->password);
  } else if (opts_.ports) {
    auto hop = UdpHop::create(executor, *opts_.ports, opts_.port, remote,
                              std::chrono::seconds(opts_.hop_interval_s));
    if (!hop) co_return std::move(hop).error();
    socket = std::move(hop).value();
  } else {
    auto plain = quic::UdpPacketSocket::bind(executor, any);
    if (!plain) co_return std::move(plain).error();
    socket = std::move(plain).value();
  }

  if (!opts_.tls) co_return hyst_error("hysteria2: no TLS configuration");
  quic::QuicClientConfig config;
  config.server_name = opts_.sni.value_or("");
  config.alpn = opts_.alpn;
  // Shares the configuration's lifetime.
  config.verifier = std::shared_ptr<const tls::DefaultTlsVerifier>(opts_.tls, &opts_.tls->verifier());
  config.transport.idle_timeout = std::chrono::milliseconds(opts_.quic.idle_timeout_ms);
  config.transport.keep_alive = std::chrono::milliseconds(opts_.quic.keep_alive_interval_ms);
  config.transport.mtu_discovery = opts_.quic.mtu_discovery;

  log::trace(kHystLog, "hysteria2 connecting to server: {}", session::SocketAddr(remote).to_string());
  auto connected = co_await quic::quic_connect(socket, remote, config);
  if (!connected) co_return std::move(connected).error();
  auto quic = std::move(connected).value();
  log::trace(kHystLog, "hysteria2 QUIC connection established");

  auto h3 = co_await quic::H3Connection::start(quic);
  if (!h3) {
    quic->close(0, "http3 failed");
    co_return std::move(h3).error();
  }
  std::vector<quic::H3Header> request = {
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", std::string(kHystAuthAuthority)},
      {":path", "/auth"},
      {"hysteria-auth", opts_.password},
      {"hysteria-cc-rx", "0"},
      {"hysteria-padding", random_padding()},
  };
  auto response = co_await (*h3)->request(request);
  // For failures after HTTP/3 has started: closes the connection so the server does not keep a
  // login that was given up, then makes the error.
  auto fail = [&](std::string text) -> Result<std::shared_ptr<HysteriaConnection>> {
    quic->close(0, "auth failed");
    return hyst_error(std::move(text));
  };
  if (!response) co_return fail(response.error().display());
  auto status = response->get(":status").value_or("");
  if (status != std::to_string(kHystAuthOk))
    co_return fail(fmt::format("auth failed: response status code {}", status));
  auto cc_rx = response->get("hysteria-cc-rx");
  if (!cc_rx) co_return fail("auth failed: missing Hysteria-CC-RX header");
  if (!hyst_visible_ascii(*cc_rx)) co_return fail("auth failed: Hysteria-CC-RX is not visible ASCII");
  // Anything but "auto" must be a decimal number that fits 64 bits.
  if (*cc_rx != "auto") {
    uint64_t rate = 0;
    auto [end, ec] = std::from_chars(cc_rx->data(), cc_rx->data() + cc_rx->size(), rate);
    // The whole text has to be used up: "100" passes, while "100x" fails because parsing stops
    // before the end. An empty text or a number too large sets `ec`.
    if (ec != std::errc() || end != cc_rx->data() + cc_rx->size() || cc_rx->empty())
      co_return fail(fmt::format("auth failed: invalid Hysteria-CC-RX value: {}", *cc_rx));
  }
  auto udp = response->get("hysteria-udp");
  if (!udp) co_return fail("auth failed: missing Hysteria-UDP header");
  // Compared exactly, so "True" or "1" fails the login.
  if (*udp != "true" && *udp != "false")
    co_return fail(fmt::format("auth failed: invalid Hysteria-UDP value: {}", *udp));
  // Kept in the handler and not in the connection, so each new login replaces it.
  udp_supported_ = *udp == "true";
  log::trace(kHystLog, "congestion controller is not set");
  log::trace(kHystLog, "hysteria2 authentication successful, udp={}", *udp);

  auto connection = std::make_shared<HysteriaConnection>();
  connection->quic = quic;
  connection->h3 = std::move(h3).value();
  connection->udp_mtu = opts_.udp_mtu;
  // Started before the connection is handed out, so the reader is in place when the first UDP
  // session is registered.
  asio::co_spawn(executor, receive_datagrams(connection), asio::detached);
  // With keep-alives of 10 s the limit is 30 s, looked at every second. With 500 ms it is 5 s,
  // looked at every 500 ms.
  if (const auto limit = silence_limit()) {
    // Looked at often, so the connection goes soon after the limit.
    const auto period = std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(opts_.quic.keep_alive_interval_ms), std::chrono::seconds(1));
    asio::co_spawn(executor, hyst_watch_silence(quic, *limit, period), asio::detached);
  }
  co_return connection;
}

// Reads the connection's datagrams and passes whole packets to their sessions until reading fails
// or the connection object is gone.
asio::awaitable<void> Hysteria2Handler::receive_datagrams(std::shared_ptr<HysteriaConnection> connection) {
  log::trace(kHystLog, "hysteria2 spawn_tasks: starting datagram receive loop");
  std::weak_ptr<HysteriaConnection> weak = connection;
  auto quic = connection->quic;
  // The parameter lives in the coroutine frame, so it has to be dropped by hand. Otherwise this
  // loop would keep the connection object alive for as long as QUIC runs; the loop holds `quic`
  // itself, which it needs for reading.
  connection.reset();
  for (;;) {
    auto datagram = co_await quic->receive_datagram();
    if (!datagram) {
      log::debug(kHystLog, "hysteria2 read datagram error: {}", datagram.error().display());
      co_return;
    }
    auto c = weak.lock();
    if (!c) co_return;
    log::trace(kHystLog, "hysteria2 received datagram: {} bytes", datagram->size());
    auto message = decode_udp_message(*datagram);
    if (!message) continue;
    // Unlike on the inbound side, an unknown ID opens nothing: sessions are made by open_datagram,
    // so this one has ended or never existed here.
    auto it = c->sessions.find(message->session_id);
    if (it == c->sessions.end()) {
      log::warn(kHystLog, "hysteria2 udp session not found: {}", message->session_id);
      continue;
    }
    // An own reference, as the session may be erased from the map while the send below waits.
    auto state = it->second;
    auto whole = state->defragger.feed(std::move(message).value());
    if (!whole) continue;
    session::UdpPacket packet{std::move(whole->payload), whole->address, state->address};
    // Let go before the wait, so that a send that takes long does not keep the connection object
    // alive.
    c.reset();
    co_await runtime::send(state->incoming, std::move(packet));
  }
}

// Sends the request and waits for the server's answer before returning the stream, so a refusal
// reaches the caller as an error and not as a stream that ends early.
asio::awaitable<Result<ProxyStreamPtr>> Hysteria2Handler::open_stream(std::shared_ptr<HysteriaConnection> connection,
                                                                      const session::Session& session) {
  auto opened = co_await connection->quic->open_stream();
  if (!opened) co_return std::move(opened).error();
  auto stream = std::move(opened).value();
  auto padding = random_padding();
  auto request = encode_tcp_request(session.destination, padding);
  auto wrote = co_await write_all(*stream, asio::buffer(request));
  if (!wrote.ok()) co_return SkarnError::io(wrote.ec);

  std::vector<uint8_t> received;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    // Tries again on all bytes received so far. An empty optional means that the answer is not
    // complete yet.
    auto decoded = decode_tcp_response(received);
    if (!decoded) co_return std::move(decoded).error();
    if (decoded->has_value()) {
      auto& response = **decoded;
      if (response.status != 0)
        co_return hyst_error(fmt::format("server response error, msg: {}", response.message));
      log::debug(kHystLog, "hysteria2 tcp request success: status: {}, msg: {}", response.status,
                 response.message);
      // Bytes after the answer are the destination's first data and go along with the stream. With
      // 70 received and 50 consumed, 20 are kept.
      received.erase(received.begin(), received.begin() + std::ptrdiff_t(response.consumed));
      ProxyStreamPtr relay = std::make_unique<HystStream>(std::move(stream), std::move(received));
      co_return relay;
    }
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (!r.ok()) {
      // Tells a stream that ended without a byte from one cut off within the answer.
      if (received.empty()) co_return hyst_error("not receive hysteria2 response from server");
      co_return hyst_error("bytes remaining on stream");
    }
    received.insert(received.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r.n));
  }
}

// Sets up local state only and sends nothing; the server learns of the session from its first
// datagram.
asio::awaitable<Result<ProxyDatagramPtr>> Hysteria2Handler::open_datagram(
    std::shared_ptr<HysteriaConnection> connection, const session::Session& session) {
  // Counted atomically in the handler, so sessions opened at the same time get different IDs, also
  // across connections.
  uint32_t session_id = next_session_id_.fetch_add(1);
  log::trace(kHystLog, "HysteriaDatagramOutbound::new: session_id={}, local_addr={}", session_id,
             session.destination.to_string());
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<HysteriaUdpSession>(executor, session.destination);
  // Registered before the datagram object is returned, so the reply to the very first packet finds
  // its session.
  connection->sessions[session_id] = state;
  log::trace(kHystLog, "HysteriaDatagramOutbound: UDP session {} registered", session_id);
  // The object takes a strong reference to the connection. It keeps the connection alive for the
  // session and lets the weak pointer in receive_datagrams still lock.
  ProxyDatagramPtr datagram =
      std::make_unique<HysteriaDatagramOutbound>(std::move(connection), session_id, std::move(state));
  co_return datagram;
}

}  // namespace skarn::proxy::hysteria2

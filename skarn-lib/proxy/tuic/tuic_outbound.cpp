/*
 * Carries proxied sessions to a TUIC server over one shared, authenticated QUIC connection.
 * make_connection finds the server's address, completes the handshake, sends a token derived from
 * the TLS session on a stream of its own, and only then starts the background tasks. open_stream
 * afterwards needs just a bidirectional stream and a Connect header for each session. The
 * TuicConnection ties these together, holding the QUIC connection, the clock and the time limits
 * that the helpers read. Stream opens race against the request timeout, and the heartbeat's waits
 * race against the close, so closing the QUIC connection is what ends the beat.
 */
#include "skarn-lib/proxy/tuic/tuic_outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/engine_loop.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/proxy/tuic/tuic_codec.h"

namespace skarn::proxy::tuic {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTuicLog = "skarn_lib::proxy::tuic";

SkarnError tuic_other(std::string text) { return io_error(IoKind::Other, std::move(text)); }

// Errors of the QUIC layer reach the dispatcher as kind other.
SkarnError tuic_passed_up(const SkarnError& e) { return tuic_other(e.display()); }

quic::QuicCongestion tuic_congestion(CongestionController c) {
  switch (c) {
    case CongestionController::Bbr: return quic::QuicCongestion::Bbr;
    case CongestionController::Cubic: return quic::QuicCongestion::Cubic;
    case CongestionController::NewReno: return quic::QuicCongestion::Reno;
  }
  // Reached only when the value matches no case above. Without a default label the compiler can
  // warn when an enumerator is added and not mapped.
  return quic::QuicCongestion::Cubic;
}

// The QUIC client configuration the profile's entry asks for.
Result<quic::QuicClientConfig> tuic_client_config(const TuicOptions& o) {
  // Checked first because the verifier is taken out of this object below.
  if (!o.tls) return tuic_other("TUIC: no TLS configuration");
  quic::QuicClientConfig c;
  c.server_name = o.sni.value_or(o.server);
  c.alpn = o.alpn.empty() ? std::vector<std::string>{"h3"} : o.alpn;
  // Points at the verifier inside the TLS configuration but shares ownership of the whole
  // configuration, so the verifier cannot outlive the object that holds it.
  c.verifier = std::shared_ptr<const tls::DefaultTlsVerifier>(o.tls, &o.tls->verifier());
  auto& t = c.transport;
  t.congestion = tuic_congestion(o.quic.congestion);
  // Ten seconds is the floor: a configured 3000 becomes 10000, while 30000 stays as it is.
  t.idle_timeout = std::chrono::milliseconds(std::max<uint64_t>(o.quic.idle_timeout_ms, 10000));
  t.handshake_timeout = std::chrono::milliseconds(o.request_timeout_ms);
  t.max_streams_bidi = o.quic.max_concurrent_bidi_streams;
  t.max_streams_uni = o.quic.max_concurrent_uni_streams;
  // The receive window caps all four values. With 65536 and larger defaults each of them ends at
  // 65536. The order counts for the last two: stream_window is limited by max_stream_window, which
  // must have been lowered before.
  t.connection_window = std::min<uint64_t>(t.connection_window, o.quic.receive_window);
  t.max_connection_window = o.quic.receive_window;
  t.max_stream_window = std::min<uint64_t>(t.max_stream_window, o.quic.receive_window);
  t.stream_window = std::min<uint64_t>(t.stream_window, t.max_stream_window);
  return c;
}

// Races an open against a timer, and whichever finishes first cancels the other. An open that ends
// in an error still wins the race, so its own error is passed on rather than a timeout.
template <typename Opening>
asio::awaitable<Result<quic::QuicStreamPtr>> tuic_open_within(Opening opening, std::chrono::milliseconds timeout,
                                                              const char* timeout_text) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  // With as_tuple the wait ends with a value instead of an exception, also when it is cancelled
  // because the open won.
  auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(opening) || std::move(expiry));
  if (outcome.index() == 1) co_return io_error(IoKind::TimedOut, timeout_text);
  auto opened = std::move(std::get<0>(outcome));
  if (!opened) co_return tuic_passed_up(opened.error());
  co_return std::move(opened).value();
}

// Sends before it waits, so the first beat goes out as soon as the task runs. A failed send ends
// the beat for good but does not close the connection.
asio::awaitable<void> tuic_heartbeat_task(std::shared_ptr<TuicConnection> connection,
                                          std::chrono::milliseconds interval) {
  for (;;) {
    if (connection->quic->close_reason()) co_return;
    auto sent = co_await connection->quic->send_datagram(tuic_heartbeat());
    if (!sent) {
      log::debug(kTuicLog, "TUIC heartbeat stopped: {}", sent.error().display());
      co_return;
    }
    const bool open = co_await tuic_tick(*connection, interval);
    if (!open) co_return;
  }
}

}  // namespace

// Accepts null. It returns only after the QUIC layer reports the connection closed, so a caller
// can rely on the close being complete and not just requested.
asio::awaitable<void> tuic_close_connection(std::shared_ptr<TuicConnection> connection) {
  if (!connection) co_return;
  connection->quic->close(0, "engine shutdown");
  co_await connection->quic->wait_closed();
}

asio::awaitable<Result<quic::QuicStreamPtr>> tuic_open_uni(const TuicConnection& connection,
                                                           const char* timeout_text) {
  // The copy keeps the QUIC connection alive while the open waits, for instance for stream credit
  // from the server. The open itself starts only inside the race.
  auto quic = connection.quic;
  auto opening = quic->open_uni_stream();
  co_return co_await tuic_open_within(std::move(opening), connection.request_timeout, timeout_text);
}

asio::awaitable<Result<quic::QuicStreamPtr>> tuic_open_bidi(const TuicConnection& connection,
                                                            const char* timeout_text) {
  auto quic = connection.quic;
  auto opening = quic->open_stream();
  co_return co_await tuic_open_within(std::move(opening), connection.request_timeout, timeout_text);
}

// The shutdown belongs to the command: it ends the stream, which tells the server that nothing
// more follows.
asio::awaitable<Result<void>> tuic_write_and_finish(quic::QuicStream& stream, std::span<const uint8_t> command) {
  auto wrote = co_await write_all(stream, asio::buffer(command.data(), command.size()));
  if (!wrote.ok()) co_return tuic_other(wrote.ec.message());
  if (auto ec = co_await stream.shutdown(); ec) co_return tuic_other(ec.message());
  co_return ok();
}

// Waits for one period or for the close, whichever comes first, and returns whether to go on. It
// asks for the close reason instead of looking at which wait won, so a close that coincides with
// the end of the period still stops the caller.
asio::awaitable<bool> tuic_tick(const TuicConnection& connection, std::chrono::milliseconds period) {
  auto quic = connection.quic;
  auto clock = connection.clock;
  auto waiting = clock->wait(period);
  auto closing = quic->wait_closed();
  co_await (std::move(waiting) || std::move(closing));
  co_return !quic->close_reason();
}

// The base is initialised before the members, so it copies the name and server while options still
// holds them, and the move into opts_ comes after.
VeskTuicV5::VeskTuicV5(TuicOptions options, group::GroupClockPtr clock)
    : SharedConnectionOutbound({.name = options.name, .server = options.server, .proto = OutboundType::Tuic}),
      opts_(std::move(options)),
      clock_(std::move(clock)) {}

AnyOutboundHandler VeskTuicV5::create(TuicOptions options) { return std::make_shared<VeskTuicV5>(std::move(options)); }

std::string VeskTuicV5::debug_string() const {
  return fmt::format("VeskTuicV5 {{ name: \"{}\", server: \"{}\" }}", opts_.name, opts_.server);
}

asio::awaitable<nlohmann::json> VeskTuicV5::as_map() {
  co_return nlohmann::json{{"server", opts_.server}, {"port", opts_.port}, {"udp", true}};
}

// Disposes of a connection that is no longer to be shared. Only one given up as Closed whose QUIC
// side is still open is left alone. For every other reason it is closed here and the close
// awaited.
asio::awaitable<void> VeskTuicV5::release(std::shared_ptr<TuicConnection> old, ConnectionRelease why) {
  if (!old) co_return;
  if (why == ConnectionRelease::NetworkChanged) log::debug(kTuicLog, "TUIC network changed; replacing the connection");
  // A retired one (the server's stream limit stayed reached) closes by
  // itself once its streams have ended.
  if (why == ConnectionRelease::Closed && !old->quic->is_closed()) co_return;
  co_await tuic_close_connection(std::move(old));
}

// Returns a connection only once the token has been written. A timeout or failure after the
// handshake closes the QUIC connection before returning, so no half-prepared one stays behind.
asio::awaitable<Result<std::shared_ptr<TuicConnection>>> VeskTuicV5::make_connection(
    dns::DnsResolverPtr resolver, const session::Session& session) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::address ip;
  ErrorCode ec;
  if (opts_.ip) {
    ip = asio::ip::make_address(*opts_.ip, ec);
    if (ec) co_return io_error(IoKind::InvalidInput, "TUIC ip override is invalid");
  } else if (ip = asio::ip::make_address(opts_.server, ec); ec) {
    auto host = opts_.server;
    auto resolved = co_await resolver->resolve(std::move(host), true);
    if (!resolved) co_return std::move(resolved).error();
    // A lookup can succeed and still bring no address, so this is checked apart from its error.
    if (!resolved->has_value()) co_return tuic_other("TUIC server DNS returned no address");
    ip = **resolved;
  }
  const quic::Udp::endpoint remote(ip, opts_.port);

  // The interface comes from the session that caused the connection, and sessions that share it
  // later go out the same way.
  auto socket = co_await net::new_udp_socket(std::nullopt, session.iface, ip);
  if (!socket) co_return std::move(socket).error();
  auto config = tuic_client_config(opts_);
  if (!config) co_return std::move(config).error();
  auto created = quic::QuicConnection::create_client(
      executor, std::make_shared<quic::UdpPacketSocket>(std::move(socket).value()), remote, *config);
  if (!created) co_return tuic_passed_up(created.error());
  auto quic = std::move(created).value();
  quic->start();

  const auto timeout = std::chrono::milliseconds(opts_.request_timeout_ms);
  // The limit starts here, so address lookup is not counted. Opening the authentication stream
  // gets the full time again: with 8000 ms, the handshake and that open may together take 16
  // seconds.
  asio::steady_timer deadline(executor, timeout);
  auto handshake = quic->wait_handshake();
  auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(handshake) || std::move(expiry));
  if (outcome.index() == 1) {
    quic->close(0, "handshake timed out");
    co_return io_error(IoKind::TimedOut, "TUIC QUIC handshake timed out");
  }
  if (auto& done = std::get<0>(outcome); !done) co_return tuic_passed_up(done.error());

  // Filled in before authentication because tuic_open_uni takes the QUIC connection and the time
  // limit from it.
  auto connection = std::make_shared<TuicConnection>();
  connection->quic = quic;
  connection->request_timeout = timeout;
  connection->gc_interval = std::chrono::milliseconds(opts_.gc_interval_ms);
  connection->clock = clock_;

  // The token binds the user to this TLS session: label the UUID, context
  // the password.
  const auto& uuid = opts_.uuid.bytes();
  // Possible only now that the handshake is done. The result depends on the TLS session, so it is
  // computed for each connection and cannot be kept for the next.
  auto token = quic->export_keying_material(
      uuid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(opts_.password.data()), opts_.password.size()),
      kTuicTokenLength);
  if (!token) {
    quic->close(0, "token export failed");
    co_return tuic_other(fmt::format("TUIC token export failed: {}", token.error().display()));
  }
  auto auth_stream = co_await tuic_open_uni(*connection, "TUIC auth stream timed out");
  if (!auth_stream) {
    quic->close(0, "auth failed");
    co_return std::move(auth_stream).error();
  }
  auto auth = encode_tuic_authenticate(uuid, std::span<const uint8_t, kTuicTokenLength>(token->data(), kTuicTokenLength));
  // Success means the command was written, not that the server accepted it. A wrong password shows
  // up later, when sessions on this connection fail.
  auto sent = co_await tuic_write_and_finish(**auth_stream, auth);
  if (!sent) {
    quic->close(0, "auth failed");
    co_return std::move(sent).error();
  }
  log::debug(kTuicLog, "TUIC connection to {}:{} authenticated", opts_.server, opts_.port);

  // Started last, so that no failed return above leaves a task running. They are detached and
  // nobody joins them: each has to end by itself once the QUIC connection closes.
  asio::co_spawn(executor, tuic_receive_datagrams(connection), asio::detached);
  asio::co_spawn(executor, tuic_receive_uni_streams(connection), asio::detached);
  asio::co_spawn(executor, tuic_clean_up(connection), asio::detached);
  asio::co_spawn(executor, tuic_heartbeat_task(connection, std::chrono::milliseconds(opts_.heartbeat_ms)),
                 asio::detached);
  co_return connection;
}

// Opens one stream per session and writes the Connect header ahead of any payload. It waits for no
// reply, so a destination the server cannot reach shows up only when the relay reads or writes.
asio::awaitable<Result<ProxyStreamPtr>> VeskTuicV5::open_stream(std::shared_ptr<TuicConnection> connection,
                                                                const session::Session& session) {
  auto opened = co_await tuic_open_bidi(*connection, "TUIC stream open timed out");
  if (!opened) co_return std::move(opened).error();
  auto stream = std::move(opened).value();
  auto header = encode_tuic_connect(session.destination);
  if (!header) co_return std::move(header).error();
  auto wrote = co_await write_all(*stream, asio::buffer(*header));
  if (!wrote.ok()) co_return tuic_other(wrote.ec.message());
  log::debug(kTuicLog, "TUIC stream {} to {}", stream->id(), session.destination.to_string());
  // Converted to the general stream pointer first, so that the Result is built from the type it
  // holds.
  ProxyStreamPtr relay = std::move(stream);
  co_return relay;
}

}  // namespace skarn::proxy::tuic

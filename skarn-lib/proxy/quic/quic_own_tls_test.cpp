// QUIC connections whose handshake runs on the own TLS 1.3 client and
// server engines: packet protection and key installation, JLS, the silent
// refusal that hands a client's datagrams to a relay, and resumption with
// 0-RTT.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/quic/quic_connection.h"
#include "skarn-lib/proxy/quic/quic_server.h"
#include "skarn-lib/proxy/transport/tls13/client_engine.h"
#include "skarn-lib/proxy/transport/tls13/client_hello.h"
#include "skarn-lib/proxy/transport/tls13/quic_server_engine.h"

namespace skarn::proxy::quic {
namespace {

namespace tls13 = transport::tls13;

// Differs from trust_nothing() only in the last argument. client_engine() falls back to this
// verifier, so a test that names none accepts the server's self-signed certificate.
std::shared_ptr<const tls::DefaultTlsVerifier> accept_any() {
  return std::make_shared<tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt, true);
}
// No roots and no exception: a handshake that succeeds with this verifier must have been
// authenticated by something other than the certificate.
std::shared_ptr<const tls::DefaultTlsVerifier> trust_nothing() {
  return std::make_shared<tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt, false);
}

// Sends back what it reads until the read side ends, then finishes its own side so that the
// client's read loop ends too. After a failed write it returns at once, and dropping the stream
// resets what is left.
asio::awaitable<void> echo_stream(QuicStreamPtr stream) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (!r.ok()) break;
    auto w = co_await write_all(*stream, asio::buffer(buf.data(), r.n));
    if (!w.ok()) co_return;
  }
  co_await stream->shutdown();
  co_await stream->read_some(asio::buffer(buf));
}

// Runs until accept_stream() reports an error, which it does once the connection has closed. Each
// stream gets its own coroutine, so a stream that stalls does not keep the next one from being
// accepted.
asio::awaitable<void> echo_connection(std::shared_ptr<QuicConnection> c) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    asio::co_spawn(executor, echo_stream(std::move(s).value()), asio::detached);
  }
}

// Keeps every accepted connection (its engine tells what the handshake did)
// and echoes its streams.
asio::awaitable<void> serve(std::shared_ptr<QuicServer> server, std::vector<std::shared_ptr<QuicConnection>>& accepted) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await server->accept();
    if (!c) co_return;
    // Kept in the order of acceptance, which server_engine() relies on: index 0 is the first
    // connection of a test and index 1 the one that resumes.
    accepted.push_back(*c);
    asio::co_spawn(executor, echo_connection(*c), asio::detached);
  }
}

// Returns the echoed text, or a short error text in its place, so that one comparison in the test
// covers every failure and shows which step it was.
asio::awaitable<std::string> echo_once(std::shared_ptr<QuicConnection> c, std::string text) {
  auto opened = co_await c->open_stream();
  if (!opened) co_return "open: " + opened.error().display();
  auto stream = std::move(opened).value();
  auto w = co_await write_all(*stream, asio::buffer(text));
  if (!w.ok()) co_return "write failed";
  // Must come before the read loop: echo_stream() finishes its side only after it has seen the end
  // of ours, and the loop below waits for that end.
  co_await stream->shutdown();
  std::string back;
  std::vector<char> buf(4096);
  for (;;) {
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (!r.ok()) break;
    back.append(buf.data(), r.n);
  }
  co_return back;
}

// The right secrets, but the ClientHello changes on its way: one byte of
// its key share differs from what the random was made over.
class TamperedHello final : public tls13::QuicHandshake {
 public:
  // Wraps a real engine and forwards everything to it. Only the outgoing bytes change, so the
  // engine itself goes on believing that its original hello was sent.
  explicit TamperedHello(std::shared_ptr<tls13::ClientEngine> engine) : engine_(std::move(engine)) {}
  Result<void> quic_start(std::span<const uint8_t> parameters) override { return engine_->quic_start(parameters); }
  Result<void> quic_receive(tls13::QuicLevel level, std::span<const uint8_t> data) override {
    return engine_->quic_receive(level, data);
  }
  std::vector<tls13::QuicHandshakeEvent> take_quic_events() override {
    auto events = engine_->take_quic_events();
    // Looks for the first Initial-level data that parses as a ClientHello with a key share. Data
    // that does not parse is passed on unchanged and leaves the flag unset, so a later event can
    // still be the one altered.
    for (auto& e : events)
      if (!tampered_ && e.kind == tls13::QuicHandshakeEvent::Kind::Data && e.level == tls13::QuicLevel::Initial) {
        auto info = tls13::parse_client_hello(e.bytes);
        if (!info || info->key_shares.empty()) continue;
        // The parsed key is a view into e.bytes, so the pointer difference is its position there.
        // With a key share starting at byte 120, byte 123 is the one changed.
        const auto offset = std::size_t(info->key_shares.front().key.data() - e.bytes.data());
        // Flips a single bit and keeps every length, so the hello still parses and only the proof
        // made over it no longer fits.
        e.bytes[offset + 3] ^= 0x01;
        tampered_ = true;
      }
    return events;
  }
  bool quic_complete() const override { return engine_->quic_complete(); }
  std::optional<std::string> quic_alpn() const override { return engine_->quic_alpn(); }

 private:
  std::shared_ptr<tls13::ClientEngine> engine_;
  bool tampered_ = false;
};

// One call of the server's `refused` callback, without the socket, which these tests do not need.
struct Refusal {
  Udp::endpoint from;
  std::vector<std::vector<uint8_t>> datagrams;
};

// Server and clients share one io_context on the test's own thread. Nothing moves unless
// sync_wait() or run_until() is turning the loop, so the recorded vectors need no locking. A test
// calls start_server() first, because the connect helpers ask the server for its address.
class OwnTlsQuic : public ::testing::Test {
 protected:
  // Takes the settings a test cares about and fills in the identity, ALPN and ticket store,
  // overwriting whatever the argument held for those three.
  void start_server(tls13::QuicServerTlsConfig tls) {
    auto cert = tls::testing::make_cert("localhost", nullptr, -60, 3600, false);
    auto identity = tls13::load_server_identity(cert.cert_pem, cert.key_pem);
    ASSERT_TRUE(identity.ok()) << identity.error().display();
    tls.identity = *identity;
    tls.alpn = {"h3"};
    tls.tickets = tickets;
    server_tls = std::move(tls);
    QuicServerConfig config;
    // Runs for each new connection and reads server_tls at that moment. A test can therefore
    // change the server's settings between two connections without restarting it.
    config.tls_engine = [this]() -> std::shared_ptr<tls13::QuicHandshake> {
      return std::make_shared<tls13::QuicServerEngine>(server_tls);
    };
    config.refused = [this](const Udp::endpoint& from, std::vector<std::vector<uint8_t>> datagrams,
                            const PacketSocketPtr&) { refusals.push_back({from, std::move(datagrams)}); };
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. Clients
    // learn it from server->local_endpoint().
    auto socket = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(socket.ok());
    server = QuicServer::start(ioc.get_executor(), *socket, config);
    asio::co_spawn(ioc, serve(server, accepted), asio::detached);
  }
  void TearDown() override {
    if (server) server->close();
    // poll() runs what is ready and does not wait, so a pending timer cannot hold up the end of a
    // test.
    ioc.poll();
  }

  // Every client gets the ALPN that start_server() gives the server. A verifier set by the test is
  // kept.
  std::shared_ptr<tls13::ClientEngine> client_engine(tls13::ClientConfig config) {
    config.quic = true;
    config.alpn = {"h3"};
    if (!config.verifier) config.verifier = accept_any();
    return std::make_shared<tls13::ClientEngine>(std::move(config));
  }

  QuicClientConfig client_config(std::shared_ptr<tls13::ClientEngine> engine) {
    QuicClientConfig config;
    config.tls_engine = std::move(engine);
    return config;
  }

  // Drives the loop until the handshake has succeeded or failed. It suits only connections that
  // get an answer; a client that is refused silently would sit here until its handshake timeout.
  Result<std::shared_ptr<QuicConnection>> connect(const QuicClientConfig& config) {
    auto socket = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!socket) return std::move(socket).error();
    PacketSocketPtr s = *socket;
    return runtime::sync_wait(ioc, quic_connect(s, server->local_endpoint(), config));
  }

  // Runs the loop until `done` holds, or fails after a generous bound.
  template <typename F>
  bool run_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An io_context that ran out of work or was stopped by an earlier run returns at once from
    // every run call until it is restarted.
    ioc.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits in slices of 20 ms, so both the condition and the deadline are looked at again even
      // when no handler runs.
      ioc.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // A first connection's ticket (none when it does not come).
  std::optional<tls13::SessionTicket> first_ticket() {
    auto first = client_engine({.server_name = "localhost"});
    auto c = connect(client_config(first));
    if (!c) return std::nullopt;
    std::optional<tls13::SessionTicket> ticket;
    // The ticket comes in a message after the handshake, so a finished connect() is not enough.
    // The lambda both stores the ticket and tests for it. `c` stays in scope meanwhile, which
    // keeps the connection there to receive it.
    if (!run_until([&] { return (ticket = first->take_ticket()).has_value(); })) return std::nullopt;
    return ticket;
  }

  // A connection that resumes with `ticket` and returns before its
  // handshake is done.
  Result<std::shared_ptr<QuicConnection>> connect_early(std::shared_ptr<tls13::ClientEngine> engine,
                                                        const tls13::SessionTicket& ticket) {
    auto qc = client_config(std::move(engine));
    // The engine already holds the ticket for the TLS side. QUIC needs the remembered parameters
    // as well, since they set the limits within which streams open before the server has answered.
    qc.early_transport_parameters = ticket.transport_parameters;
    auto socket = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!socket) return std::move(socket).error();
    return quic_connect_early(ioc.get_executor(), *socket, server->local_endpoint(), qc);
  }

  tls13::QuicServerEngine& server_engine(std::size_t i) {
    // The cast holds because the factory in start_server() makes no other engine type. at() throws
    // for a connection that has not been accepted yet.
    return *static_cast<tls13::QuicServerEngine*>(accepted.at(i)->tls_engine());
  }

  // Declared first and so destroyed last, after the server and the connections that run on its
  // executor.
  asio::io_context ioc;
  // One store for all server engines of a test. A ticket issued on the first connection can be
  // redeemed on the second only because both engines look in the same place.
  std::shared_ptr<tls13::TicketStore> tickets = std::make_shared<tls13::TicketStore>();
  tls13::QuicServerTlsConfig server_tls;
  std::shared_ptr<QuicServer> server;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  std::vector<Refusal> refusals;
};

TEST_F(OwnTlsQuic, HandshakeCarriesStreamsAndChecksTheCertificate) {
  start_server({});
  auto engine = client_engine({.server_name = "localhost"});
  auto c = connect(client_config(engine));
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ((*c)->alpn(), "h3");
  EXPECT_EQ(runtime::sync_wait(ioc, echo_once(*c, "over the own TLS engines")), "over the own TLS engines");
  // The result has three states: no value when the client did not ask for JLS, false when it asked
  // and the server did not prove it, true when it did.
  EXPECT_FALSE(engine->jls_verified().has_value());

  // A JLS client that meets a server without JLS checks it as any site:
  // the handshake completes (this one trusts anything) and says so.
  auto jls = client_engine({.server_name = "localhost", .jls = tls13::JlsSecrets{"secret", "alice"}});
  auto plain = connect(client_config(jls));
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  EXPECT_EQ(jls->jls_verified(), false);

  // A client that trusts nothing refuses the self-signed certificate.
  auto strict = client_engine({.server_name = "localhost", .verifier = trust_nothing()});
  auto refused = connect(client_config(strict));
  EXPECT_FALSE(refused.ok());
}

TEST_F(OwnTlsQuic, JlsAuthenticatesWithoutTheCertificateAndRefusesSilently) {
  // Two users, with the matching one second, so that the index checked below cannot be right by
  // default.
  start_server({.jls_users = {{"other", "someone"}, {"secret", "alice"}}, .jls_server_name = "camouflage.example"});
  // The certificate is not trusted, yet the JLS proof is enough.
  auto engine = client_engine({.server_name = "camouflage.example", .verifier = trust_nothing(),
                               .jls = tls13::JlsSecrets{"secret", "alice"}});
  auto c = connect(client_config(engine));
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(engine->jls_verified(), true);
  EXPECT_EQ(runtime::sync_wait(ioc, echo_once(*c, "jls")), "jls");
  ASSERT_TRUE(run_until([&] { return !accepted.empty(); }));
  // Index 1 is the position of the "secret"/"alice" entry in jls_users.
  EXPECT_EQ(server_engine(0).jls_user(), std::optional<std::size_t>(1));
  EXPECT_TRUE(refusals.empty());

  // A wrong password, a wrong username (the IV), another server name or a
  // hello changed on the way: the server answers nothing and hands over the
  // client's first datagram.
  const tls13::ClientConfig wrong[] = {
      {.server_name = "camouflage.example", .jls = tls13::JlsSecrets{"Secret", "alice"}},
      {.server_name = "camouflage.example", .jls = tls13::JlsSecrets{"secret", "bob"}},
      {.server_name = "other.example", .jls = tls13::JlsSecrets{"secret", "alice"}},
  };
  const tls13::ClientConfig right{.server_name = "camouflage.example", .jls = tls13::JlsSecrets{"secret", "alice"}};
  // Goes one past the array: i = 0, 1 and 2 take the wrong configurations, and i = 3 takes the
  // right one with its hello altered in transit.
  for (std::size_t i = 0; i <= std::size(wrong); ++i) {
    const bool tamper = i == std::size(wrong);
    SCOPED_TRACE(tamper ? std::string("tampered hello") : wrong[i].server_name);
    // Refusals pile up over the rounds, so each round waits for the count to pass its own starting
    // point and not merely to be nonzero.
    const std::size_t before = refusals.size();
    auto socket = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(socket.ok());
    // Read before the socket is handed to the connection; its port identifies this client among
    // the refusals.
    const auto local = (*socket)->local_endpoint();
    auto qc = client_config(client_engine(tamper ? right : wrong[i]));
    // The configuration stores the engine as its base type, so it is cast back to ClientEngine
    // before being wrapped.
    if (tamper) qc.tls_engine = std::make_shared<TamperedHello>(std::static_pointer_cast<tls13::ClientEngine>(qc.tls_engine));
    // Longer than the 20 seconds run_until() allows, so the client cannot time out by itself while
    // the test still waits for the refusal.
    qc.transport.handshake_timeout = std::chrono::milliseconds(60000);
    // The early variant returns without waiting for the handshake, which can never finish here
    // because the server stays silent.
    auto made = quic_connect_early(ioc.get_executor(), *socket, server->local_endpoint(), qc);
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(run_until([&] { return refusals.size() > before; }));
    EXPECT_EQ(refusals.back().from.port(), local.port());
    // Must hold before front() is used below. The mask keeps the top four bits, which mark a long
    // header of type Initial, and drops the low four, which vary and are header-protected: a first
    // byte of 0xc3 gives 0xc0.
    ASSERT_FALSE(refusals.back().datagrams.empty());
    // The first held datagram is the client's Initial, unchanged.
    EXPECT_EQ(refusals.back().datagrams.front()[0] & 0xf0, 0xc0);
    (*made)->close_at_once(0, "done");
  }
  // Only the good connection from the start was ever accepted; none of the four refused clients
  // reached accept().
  EXPECT_EQ(accepted.size(), 1u);
}

TEST_F(OwnTlsQuic, ResumptionSendsZeroRttThatTheServerTakes) {
  start_server({.early_data = true});
  auto ticket = first_ticket();
  ASSERT_TRUE(ticket.has_value());
  // QUIC fixes this value in a ticket that allows early data. The real limits on 0-RTT bytes are
  // the flow-control values in the transport parameters, so those must be there too.
  EXPECT_EQ(ticket->max_early_data, 0xffffffffu);
  ASSERT_FALSE(ticket->transport_parameters.empty());

  // Both settings matter: the ticket makes resumption possible, and early_data makes the client
  // offer 0-RTT with it.
  auto second = client_engine({.server_name = "localhost", .ticket = ticket, .early_data = true});
  auto early = connect_early(second, *ticket);
  ASSERT_TRUE(early.ok()) << early.error().display();
  // The stream opens and its bytes leave before the handshake is done.
  EXPECT_EQ(runtime::sync_wait(ioc, echo_once(*early, "0-RTT")), "0-RTT");
  // The echo needs only a stream, so the handshake is awaited separately before its outcome is
  // examined.
  EXPECT_TRUE(runtime::sync_wait(ioc, (*early)->wait_handshake()).ok());
  EXPECT_TRUE(second->early_data_offered());
  EXPECT_TRUE(second->early_data_accepted());
  EXPECT_FALSE((*early)->early_data_rejected());
  ASSERT_TRUE(run_until([&] { return accepted.size() == 2; }));
  // Index 1 is the resuming connection; index 0 was the one first_ticket() made. Checking the
  // server's engine as well shows that both ends agree on what happened.
  EXPECT_TRUE(server_engine(1).resumed());
  EXPECT_TRUE(server_engine(1).early_data_accepted());
}

TEST_F(OwnTlsQuic, ZeroRttThatTheServerCannotResumeIsSentAgainInOneRtt) {
  start_server({.early_data = true});
  auto ticket = first_ticket();
  ASSERT_TRUE(ticket.has_value());
  // The server forgets its tickets (a restart): the hello's PSK is unknown.
  server_tls.tickets = std::make_shared<tls13::TicketStore>();

  // Offers the old ticket to a server whose new store is empty. The swap takes effect because the
  // engine for this connection is only made when it arrives.
  auto second = client_engine({.server_name = "localhost", .ticket = ticket, .early_data = true});
  auto early = connect_early(second, *ticket);
  ASSERT_TRUE(early.ok()) << early.error().display();
  // The caller does nothing special: echo_once() opens one stream and still gets its whole text
  // back, although the server could not use the early data.
  EXPECT_EQ(runtime::sync_wait(ioc, echo_once(*early, "sent early, taken late")), "sent early, taken late");
  EXPECT_TRUE(second->early_data_offered());
  // Offered but not accepted is what separates this case from a client that never tried 0-RTT and
  // would pass the echo just as well.
  EXPECT_FALSE(second->early_data_accepted());
  ASSERT_TRUE(run_until([&] { return accepted.size() == 2; }));
  EXPECT_FALSE(server_engine(1).resumed());
}

}  // namespace
}  // namespace skarn::proxy::quic

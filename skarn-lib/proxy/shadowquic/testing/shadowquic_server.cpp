/*
 * Runs a ShadowQUIC server on an io_context with a thread of its own and records what it saw for
 * the caller to read. An accepted connection goes from sq_accept to sq_connection, whose streams
 * each get a coroutine in sq_stream; that reads a command byte and turns into a TCP relay or a UDP
 * association. Refused clients take another path: the config callbacks hand their datagrams to a
 * relay per client address, which sends them to the upstream until sq_expire_forwards finds it
 * idle. The coroutines and callbacks meet in State, and start() fills it before the thread runs.
 */
#include "skarn-lib/proxy/shadowquic/testing/shadowquic_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/proxy/quic/quic_server.h"
#include "skarn-lib/proxy/testing/recorded.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_codec.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_udp.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/transport/tls13/quic_server_engine.h"

namespace skarn::proxy::shadowquic::testing {

namespace asio = boost::asio;
namespace tls13 = transport::tls13;
using asio::ip::tcp;
using asio::ip::udp;

// A refused client's relay: its own socket towards the upstream.
struct ShadowQuicForward {
  ShadowQuicForward(udp::socket s, udp::endpoint c, quic::PacketSocketPtr m)
      : upstream(std::move(s)), client(c), main(std::move(m)) {}
  udp::socket upstream;
  udp::endpoint client;
  quic::PacketSocketPtr main;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// While the server runs, the relays are touched only by work on the io_context, which one thread
// runs, so they take no lock. `seen` is different: the caller's thread reads it while the
// coroutines change it, so it goes through Recorded.
struct ShadowQuicTestServer::State {
  Options options;
  tls13::QuicServerTlsConfig tls;
  asio::any_io_executor executor;
  std::shared_ptr<quic::QuicServer> server;
  std::map<udp::endpoint, std::shared_ptr<ShadowQuicForward>> forwards;
  proxy::testing::Recorded<Seen> seen;

  template <typename F>
  void record(F&& change) {
    seen.record(std::forward<F>(change));
  }
};

namespace {

using ServerState = ShadowQuicTestServer::State;
using Seen = ShadowQuicTestServer::Seen;

// Runs until the socket fails, which is also how closing it ends this coroutine. Its own
// shared_ptr keeps the relay alive even after the map has let it go. The 65536 bytes hold the
// largest UDP payload, so no answer is cut.
asio::awaitable<void> sq_upstream_answers(std::shared_ptr<ShadowQuicForward> f) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await f->upstream.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    f->last = std::chrono::steady_clock::now();
    (void)f->main->try_send(std::span<const uint8_t>(buf.data(), n), f->client);
  }
}

void sq_forward(ServerState& s, ShadowQuicForward& f, std::span<const uint8_t> datagram) {
  ErrorCode ec;
  f.last = std::chrono::steady_clock::now();
  f.upstream.send_to(asio::buffer(datagram.data(), datagram.size()), s.options.upstream, 0, ec);
  s.record([](Seen& seen) { ++seen.forwarded; });
}

// Starts a relay for `from` and sends it `held`, the datagrams already taken from that client, in
// their order. They go out before the coroutine for the answers starts: the socket is never bound
// here and gets its local port from the first send.
void sq_refused(std::shared_ptr<ServerState> s, const udp::endpoint& from, std::vector<std::vector<uint8_t>> held,
                const quic::PacketSocketPtr& main) {
  udp::socket upstream(s->executor);
  ErrorCode ec;
  upstream.open(s->options.upstream.protocol(), ec);
  if (ec) return;
  auto f = std::make_shared<ShadowQuicForward>(std::move(upstream), from, main);
  for (const auto& datagram : held) sq_forward(*s, *f, datagram);
  s->forwards[from] = f;
  asio::co_spawn(s->executor, sq_upstream_answers(f), asio::detached);
}

// Relays without traffic either way for the idle time go; the client's
// next datagram is then a new one to the server.
asio::awaitable<void> sq_expire_forwards(std::weak_ptr<ServerState> weak) {
  for (;;) {
    std::chrono::milliseconds idle{};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    {
      // The state is locked just to read the idle time and let go before the wait, so a sleeping
      // sweep does not keep it alive.
      auto s = weak.lock();
      if (!s) co_return;
      idle = s->options.forward_idle;
    }
    // With the default of 120 s the sweep runs every 30 s, so a relay goes between 120 and about
    // 150 s after its last datagram. The floor stops a tiny idle time from making this a busy
    // loop: 20 ms would give 5 ms, and 10 is used.
    timer.expires_after(std::max(idle / 4, std::chrono::milliseconds(10)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto s = weak.lock();
    if (!s || ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = s->forwards.begin(); it != s->forwards.end();) {
      if (now - it->second->last < idle) {
        ++it;
        continue;
      }
      ErrorCode closed;
      // Erasing drops only the map's reference. The close makes the pending receive in
      // sq_upstream_answers fail, so that the coroutine ends and releases its own.
      it->second->upstream.close(closed);
      it = s->forwards.erase(it);
      s->record([](Seen& seen) { ++seen.forwards_expired; });
    }
  }
}

// Every later datagram of a refused client goes straight to its relay. A
// short-header packet from an address without one, for no connection of
// ours, is most likely a forwarded client whose port changed (a NAT
// rebinding): while any relay runs it gets one too, rather than the
// stateless reset that would give the server away.
bool sq_intercept(std::shared_ptr<ServerState> s, std::span<const uint8_t> datagram, const udp::endpoint& from,
                  const quic::PacketSocketPtr& main) {
  // The address is looked up before the packet is examined, so a refused client's later handshake
  // packets go to its relay too and not to the QUIC server.
  auto it = s->forwards.find(from);
  if (it != s->forwards.end()) {
    sq_forward(*s, *it->second, datagram);
    return true;
  }
  // The top bit of the first byte is set in a QUIC long header: 0xc3 & 0x80 is 0x80, while 0x41 &
  // 0x80 is 0 and means a short one. An empty datagram has no first byte to test and is left to
  // the server.
  const bool short_header = !datagram.empty() && (datagram[0] & 0x80) == 0;
  if (!short_header || s->forwards.empty() || s->server->routes(datagram)) return false;
  s->record([](Seen& seen) { ++seen.rebound; });
  sq_refused(s, from, {std::vector<uint8_t>(datagram.begin(), datagram.end())}, main);
  return true;
}

asio::awaitable<void> sq_tcp_connect(std::shared_ptr<ServerState> s, std::shared_ptr<quic::QuicConnection> c,
                                     quic::QuicStreamPtr stream) {
  auto destination = co_await socks::read_socks_addr(*stream);
  if (!destination) co_return;
  s->record([&](Seen& seen) { seen.connects.push_back(destination->to_string()); });
  tcp::resolver resolver(c->executor());
  const std::string host = destination->host(), port = std::to_string(destination->port());
  // IP addresses take this path as well, since the resolver accepts numeric hosts. async_connect
  // then tries the endpoints in turn until one connects.
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  // No reply byte: a failed connect just drops the stream.
  if (rec) co_return;
  tcp::socket socket(c->executor());
  auto [cec, connected] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  SocketStream upstream(std::move(socket));
  co_await proxy::testing::relay_both_ways(*stream, upstream, 65536);
}

// The association's UDP socket: the client's packets out to their
// destinations, the answers back under the address form the client used.
struct SqAssociation {
  SqAssociation(udp::socket s, std::shared_ptr<ShadowQuicUdpSession> u) : socket(std::move(s)), session(std::move(u)) {}
  udp::socket socket;
  std::shared_ptr<ShadowQuicUdpSession> session;
  std::map<udp::endpoint, session::SocksAddr> names;  // resolved endpoint -> the domain the client sent to
};

// The answering half of an association, while sq_associate runs the sending half. Whichever ends
// first stops the other: closing the session here ends receive() there, and closing the socket
// there fails the receive here.
asio::awaitable<void> sq_udp_answers(std::shared_ptr<SqAssociation> a) {
  std::vector<uint8_t> buf(65536);
  while (!a->session->closed()) {
    udp::endpoint from;
    auto [ec, n] = co_await a->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto named = a->names.find(from);
    const session::SocksAddr source =
        named != a->names.end() ? named->second : session::SocksAddr(session::SocketAddr(from.address(), from.port()));
    auto sent = co_await a->session->send(std::span<const uint8_t>(buf.data(), n), source);
    if (!sent.ok()) break;
  }
  a->session->close();
}

asio::awaitable<void> sq_associate(std::shared_ptr<ServerState> s, std::shared_ptr<ShadowQuicUdpRouter> router,
                                   quic::QuicStreamPtr stream, uint8_t command) {
  auto bind = co_await socks::read_socks_addr(*stream);
  if (!bind) co_return;
  s->record([&](Seen& seen) { seen.associations.push_back(command); });
  auto executor = router->connection().executor();
  // The bind address as asked; a domain or an unspecified address binds the
  // wildcard of its family.
  const auto ip = bind->try_to_ip();
  const udp::endpoint local(ip.value_or(asio::ip::address_v4::any()), ip ? bind->port() : 0);
  udp::socket socket(executor);
  ErrorCode ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) co_return;
  // The session is opened only once the bind has worked; a failure above returns while the stream
  // is still held here, which drops it.
  auto a = std::make_shared<SqAssociation>(std::move(socket),
                                           router->open(ProxyStreamPtr(std::move(stream)), command == kShadowQuicAssociateOverStream));
  asio::co_spawn(executor, sq_udp_answers(a), asio::detached);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    session::SocksAddr destination;
    auto r = co_await a->session->receive(asio::buffer(buf), destination);
    if (!r.ok()) break;
    s->record([](Seen& seen) { ++seen.udp_packets; });
    udp::endpoint to;
    if (auto dst_ip = destination.try_to_ip()) {
      to = udp::endpoint(*dst_ip, destination.port());
    } else {
      udp::resolver resolver(executor);
      const std::string host = destination.host(), port = std::to_string(destination.port());
      auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
      if (rec || results.empty()) continue;
      to = results.begin()->endpoint();
      // The first domain that resolved to an endpoint keeps naming it.
      a->names.emplace(to, destination);
    }
    // The socket has one address family, fixed by the bind address. On an IPv4 socket a packet for
    // an IPv6 destination is skipped, and the association goes on.
    if (to.protocol() != a->socket.local_endpoint().protocol()) continue;
    a->socket.send_to(asio::buffer(buf.data(), r.n), to, 0, ec);
  }
  a->session->close();
  a->socket.close(ec);
}

asio::awaitable<void> sq_stream(std::shared_ptr<ServerState> s, std::shared_ptr<quic::QuicConnection> c,
                                std::shared_ptr<ShadowQuicUdpRouter> router, quic::QuicStreamPtr stream) {
  uint8_t command = 0;
  if (!(co_await read_exact(*stream, asio::buffer(&command, 1))).ok()) co_return;
  switch (command) {
    case kShadowQuicConnect: co_await sq_tcp_connect(s, c, std::move(stream)); break;
    case kShadowQuicAssociateDatagram:
    case kShadowQuicAssociateOverStream: co_await sq_associate(s, router, std::move(stream), command); break;
    // This server has no users of the twin protocol.
    case kShadowQuicSunnyAuthenticate: c->close(kShadowQuicSunnyRefused, ""); break;
    default: break;  // unknown: the stream is dropped, the connection stays
  }
}

// The associations of a connection share one router, because the context ids and the readers of
// incoming packets belong to the connection. Each stream has its own coroutine, so a long relay
// does not hold up the next accept.
asio::awaitable<void> sq_connection(std::shared_ptr<ServerState> s, std::shared_ptr<quic::QuicConnection> c) {
  auto router = std::make_shared<ShadowQuicUdpRouter>(c);
  for (;;) {
    auto stream = co_await c->accept_stream();
    if (!stream) break;
    asio::co_spawn(c->executor(), sq_stream(s, c, router, std::move(stream).value()), asio::detached);
  }
}

asio::awaitable<void> sq_accept(std::shared_ptr<ServerState> s) {
  for (;;) {
    auto accepted = co_await s->server->accept();
    if (!accepted) co_return;
    auto c = std::move(accepted).value();
    // The cast holds because the tls_engine factory in start() makes no other type.
    auto* engine = static_cast<tls13::QuicServerEngine*>(c->tls_engine());
    s->record([&](Seen& seen) {
      ++seen.connections;
      seen.resumed += engine->resumed();
      seen.early_data += engine->early_data_accepted();
      // The index fits options.users because start() copied the TLS user list from there, in the
      // same order.
      if (auto user = engine->jls_user()) seen.users.push_back(s->options.users[*user].iv);
    });
    asio::co_spawn(c->executor(), sq_connection(s, c), asio::detached);
  }
}

}  // namespace

std::unique_ptr<ShadowQuicTestServer> ShadowQuicTestServer::start(Options options) {
  std::unique_ptr<ShadowQuicTestServer> server(new ShadowQuicTestServer());
  // A fresh self-signed certificate, as the protocol's own server makes.
  auto cert = tls::testing::make_cert("localhost", nullptr, -60, 24 * 3600, false);
  auto identity = tls13::load_server_identity(cert.cert_pem, cert.key_pem);
  if (!identity) return nullptr;
  auto socket = quic::UdpPacketSocket::bind(server->ioc_.get_executor(),
                                            quic::Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!socket) return nullptr;
  server->port_ = (*socket)->local_endpoint().port();
  auto state = std::make_shared<State>();
  state->executor = server->ioc_.get_executor();
  state->tls.identity = *identity;
  state->tls.alpn = options.alpn;
  state->tls.jls_users = options.users;
  state->tls.jls_server_name = options.server_name;
  // Every connection gets an engine of its own, but they share this store, so a ticket from one
  // connection can resume a later one.
  state->tls.tickets = std::make_shared<tls13::TicketStore>();
  state->tls.early_data = options.zero_rtt;
  // Moved only here, since the lines above still read `options`. From now on the settings are read
  // from the state.
  state->options = std::move(options);
  quic::QuicServerConfig config;
  config.alpn = state->options.alpn;
  config.transport.max_streams_bidi = 1000;
  config.transport.max_streams_uni = 1000;
  // The state owns the server, and the server is given these callbacks. Holding the state by
  // shared_ptr in them would form a cycle that keeps both alive.
  std::weak_ptr<State> weak = state;
  config.tls_engine = [weak]() -> std::shared_ptr<tls13::QuicHandshake> {
    auto s = weak.lock();
    if (!s) return nullptr;
    return std::make_shared<tls13::QuicServerEngine>(s->tls);
  };
  config.refused = [weak](const udp::endpoint& from, std::vector<std::vector<uint8_t>> held,
                          const quic::PacketSocketPtr& main) {
    auto s = weak.lock();
    if (!s) return;
    s->record([](Seen& seen) { ++seen.refused; });
    sq_refused(s, from, std::move(held), main);
  };
  config.intercept = [weak](std::span<const uint8_t> datagram, const udp::endpoint& from,
                            const quic::PacketSocketPtr& main) {
    auto s = weak.lock();
    return s && s->server && sq_intercept(s, datagram, from, main);
  };
  state->server = quic::QuicServer::start(server->ioc_.get_executor(), *socket, std::move(config));
  server->state_ = state;
  asio::co_spawn(server->ioc_, sq_accept(state), asio::detached);
  asio::co_spawn(server->ioc_, sq_expire_forwards(state), asio::detached);
  server->thread_ = std::thread([ioc = &server->ioc_] {
    // Keeps run() from returning when no work is pending; stop() in the destructor ends it all the
    // same.
    auto work = asio::make_work_guard(*ioc);
    ioc->run();
  });
  return server;
}

// The thread is joined before the server and the relays are touched, so nothing here runs beside a
// handler. The checks are needed because start() can fail before the thread or the state is set,
// and its unfinished object is destroyed here as well.
ShadowQuicTestServer::~ShadowQuicTestServer() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
  if (state_ && state_->server) state_->server->close();
  if (state_) state_->forwards.clear();
}

ShadowQuicTestServer::Seen ShadowQuicTestServer::seen() const { return state_->seen.get(); }

bool ShadowQuicTestServer::wait_for(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds limit) const {
  return state_->seen.wait_for(ready, limit);
}

}  // namespace skarn::proxy::shadowquic::testing

/*
 * Runs a QUIC server on a thread of its own and starts three loops for each accepted connection:
 * unidirectional streams, datagrams and bidirectional streams. Packet and Connect commands are
 * handled in coroutines of their own, which wait until an Authenticate command has set the
 * connection's flag. Those coroutines share the connection's flag and association table without a
 * lock, so they must not run in parallel. What happens is recorded in the shared state, from which
 * the test reads it through seen() and wait_for().
 */
#include "skarn-lib/proxy/tuic/tuic_test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/proxy/quic/quic_server.h"
#include "skarn-lib/proxy/testing/recorded.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/tuic/tuic_codec.h"
#include "skarn-lib/proxy/tuic/tuic_relay.h"

namespace skarn::proxy::tuic::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Coroutines hold this through a shared_ptr, so it stays valid for as long as one of them needs
// it.
struct TuicTestServer::State {
  Options options;
  std::shared_ptr<quic::QuicServer> server;
  proxy::testing::Recorded<Seen> seen;

  template <typename F>
  void record(F&& change) {
    seen.record(std::forward<F>(change));
  }
};

namespace {

using ServerState = TuicTestServer::State;

// One client association: the UDP socket that stands for it towards the targets, and the fragments
// still incomplete. The map and the reply task each hold a reference, so erasing the map entry
// does not destroy it under the task.
struct ServerAssociation {
  explicit ServerAssociation(udp::socket s) : socket(std::move(s)) {}
  udp::socket socket;
  TuicReassembly reassembly;
  // Set from the carrier of the packet that created the association; later packets do not change
  // it.
  bool datagram = true;
  // Id of the next reply packet, counted apart from the client's ids; wraps from 65535 to 0.
  uint16_t next_packet = 0;
};

struct ServerConnection {
  explicit ServerConnection(std::shared_ptr<quic::QuicConnection> c)
      : quic(std::move(c)), signal(quic->executor(), asio::steady_timer::time_point::max()) {}
  std::shared_ptr<quic::QuicConnection> quic;
  // Goes from false to true in server_authenticate and is never cleared.
  bool authed = false;
  asio::steady_timer signal;  // woken when authed
  std::map<uint16_t, std::shared_ptr<ServerAssociation>> associations;
};

// True once authenticated; false when the connection closed first.
asio::awaitable<bool> server_wait_authed(std::shared_ptr<ServerConnection> c) {
  // Polling is needed because a packet or connect stream can be handled before the Authenticate
  // stream has been read. The flag is tested first, so a connection that authenticated and then
  // closed still yields true.
  while (!c->authed) {
    if (c->quic->is_closed()) co_return false;
    asio::steady_timer poll(c->quic->executor(), std::chrono::milliseconds(2));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

// The uuid is compared from byte 2 and the token from byte 18. The length is checked first, so
// both comparisons stay inside the buffer.
void server_authenticate(ServerState& s, ServerConnection& c, const std::vector<uint8_t>& bytes) {
  const auto& uuid = s.options.uuid.bytes();
  bool good = bytes.size() == kTuicAuthenticateLength && std::equal(uuid.begin(), uuid.end(), bytes.begin() + 2);
  if (good) {
    const auto& pw = s.options.password;
    // The expected token is derived from this end of the TLS session with the uuid and the
    // password as inputs, so a client with another password, or a token from another session, does
    // not match.
    auto token = c.quic->export_keying_material(
        uuid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), kTuicTokenLength);
    good = token.ok() && std::equal(token->begin(), token->end(), bytes.begin() + 18);
  }
  if (!good) {
    s.record([](auto& seen) { ++seen.refused; });
    // Closing also releases the coroutines in server_wait_authed, which see the closed connection
    // and give up.
    c.quic->close(1, "authentication failed");
    return;
  }
  c.authed = true;
  s.record([](auto& seen) { ++seen.authenticated; });
}

// The command is taken by value so that it lives in the coroutine's frame while the sends are
// suspended.
asio::awaitable<void> server_send_reply(std::shared_ptr<ServerConnection> c, bool datagram,
                                        std::vector<uint8_t> command) {
  if (datagram) {
    co_await c->quic->send_datagram(command);
    co_return;
  }
  auto stream = co_await c->quic->open_uni_stream();
  if (!stream) co_return;
  co_await write_all(**stream, asio::buffer(command));
  // Finishing the stream marks the end of the command, as each stream carries just one.
  co_await (*stream)->shutdown();
}

// Answers from the association's UDP socket go back in the mode the
// client's packets came in.
asio::awaitable<void> server_udp_replies(std::shared_ptr<ServerState> s, std::shared_ptr<ServerConnection> c,
                                         uint16_t id, std::shared_ptr<ServerAssociation> a) {
  // Larger than the biggest UDP payload, so a reply is not cut short.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await a->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // Closing the socket in server_dissociate makes this receive fail, which is how the task ends.
    if (ec) co_return;
    // The reply's sender travels as the packet's address. With the default limit of 1200, a reply
    // of 2000 bytes goes out as three commands.
    auto commands = tuic_fragment_packet(id, a->next_packet++, session::SocketAddr(from),
                                         std::span<const uint8_t>(buf.data(), n), s->options.reply_limit);
    if (!commands) co_return;
    for (auto& command : *commands) co_await server_send_reply(c, a->datagram, std::move(command));
  }
}

// Handles one Packet command: waits for authentication, records the fragment, finds or creates its
// association, and sends the payload on once it is whole. Failures drop the packet without an
// answer.
asio::awaitable<void> server_packet(std::shared_ptr<ServerState> s, std::shared_ptr<ServerConnection> c,
                                    std::vector<uint8_t> bytes, bool datagram) {
  const bool authed = co_await server_wait_authed(c);
  if (!authed) co_return;
  auto packet = TuicPacket::decode(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
  if (!packet) co_return;
  // Recorded before reassembly, so a test also sees repeated fragments and those of packets that
  // never complete.
  s->record([&](auto& seen) {
    seen.fragments.push_back(TuicSeenFragment{packet->association_id, packet->packet_id, packet->fragment_total,
                                              packet->fragment_id, packet->size, datagram});
  });
  // The first packet of an id inserts an empty slot, which is filled before this coroutine can
  // suspend, so a second packet of the same id finds the association and does not create another.
  auto& slot = c->associations[packet->association_id];
  if (!slot) {
    // Port 0 lets the system pick a free port, giving each association its own source port and
    // letting replies be told apart by socket.
    udp::socket socket(c->quic->executor(), udp::endpoint(udp::v4(), 0));
    slot = std::make_shared<ServerAssociation>(std::move(socket));
    slot->datagram = datagram;
    asio::co_spawn(c->quic->executor(), server_udp_replies(s, c, packet->association_id, slot), asio::detached);
  }
  // Holds the association across the send below: a Dissociate handled meanwhile may erase the map
  // entry.
  auto a = slot;
  auto whole = a->reassembly.accept(*packet, TuicClock::now(), std::chrono::seconds(15));
  if (!whole || !whole->has_value()) co_return;
  // A destination that gives no IP address is dropped; no name is resolved for UDP.
  auto ip = (*whole)->address.try_to_ip();
  if (!ip) co_return;
  udp::endpoint to(*ip, (*whole)->address.port());
  co_await a->socket.async_send_to(asio::buffer((*whole)->payload), to, asio::as_tuple(asio::use_awaitable));
}

void server_dissociate(ServerState& s, ServerConnection& c, const std::vector<uint8_t>& bytes) {
  if (bytes.size() != kTuicDissociateLength) return;
  // The id is big-endian: bytes 1 and 2 give 1 * 256 + 2 = 258.
  uint16_t id = uint16_t((bytes[2] << 8) | bytes[3]);
  if (auto it = c.associations.find(id); it != c.associations.end()) {
    // Closing cancels the pending receive and so ends server_udp_replies, which holds its own
    // reference; the erase alone would leave that task running.
    ErrorCode ignored;
    it->second->socket.close(ignored);
    c.associations.erase(it);
  }
  // Recorded for an unknown id too.
  s.record([&](auto& seen) { seen.dissociated.push_back(id); });
}

// Reads each stream to its end before accepting the next, as a command is only parsed when
// complete. Authenticate and Dissociate are handled in place, so they take effect in the order in
// which their streams are accepted.
asio::awaitable<void> server_uni_streams(std::shared_ptr<ServerState> s, std::shared_ptr<ServerConnection> c) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto accepted = co_await c->quic->accept_uni_stream();
    if (!accepted) co_return;
    auto stream = std::move(accepted).value();
    std::vector<uint8_t> content;
    for (;;) {
      auto r = co_await stream->read_some(asio::buffer(buf));
      if (!r.ok()) break;
      content.insert(content.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r.n));
    }
    if (content.size() < 2 || content[0] != kTuicVersion) continue;
    switch (TuicCommandType(content[1])) {
      case TuicCommandType::Authenticate: server_authenticate(*s, *c, content); break;
      case TuicCommandType::Dissociate: server_dissociate(*s, *c, content); break;
      case TuicCommandType::Packet:
        // Must not be awaited here: server_packet waits for the authenticated flag, which only
        // this loop sets, so a packet read ahead of the Authenticate stream would block both.
        asio::co_spawn(c->quic->executor(), server_packet(s, c, std::move(content), false), asio::detached);
        break;
      default: break;
    }
  }
}

asio::awaitable<void> server_datagrams(std::shared_ptr<ServerState> s, std::shared_ptr<ServerConnection> c) {
  for (;;) {
    auto datagram = co_await c->quic->receive_datagram();
    if (!datagram) co_return;
    auto bytes = std::move(datagram).value();
    // A heartbeat is exactly the version and the type byte. Other datagrams go to the packet path,
    // where those that do not decode are dropped.
    if (bytes.size() == 2 && bytes[0] == kTuicVersion && bytes[1] == uint8_t(TuicCommandType::Heartbeat)) {
      auto now = std::chrono::steady_clock::now();
      s->record([&](auto& seen) {
        ++seen.heartbeats;
        seen.heartbeat_times.push_back(now);
      });
      continue;
    }
    asio::co_spawn(c->quic->executor(), server_packet(s, c, std::move(bytes), true), asio::detached);
  }
}

asio::awaitable<void> server_connect_stream(std::shared_ptr<ServerState> s, std::shared_ptr<ServerConnection> c,
                                            quic::QuicStreamPtr stream) {
  const bool authed = co_await server_wait_authed(c);
  if (!authed) co_return;
  std::vector<uint8_t> head;
  std::vector<uint8_t> buf(4096);
  std::optional<TuicConnectHeader> header;
  // Decodes again from the start after each read, as the header may arrive in pieces. The first
  // pass sees an empty buffer.
  while (!header) {
    auto decoded = decode_tuic_connect(head);
    if (decoded) {
      header = std::move(decoded).value();
      break;
    }
    // Only this text means that more bytes are needed, so it must stay equal to the decoder's;
    // another error ends the stream's handling.
    if (decoded.error().display() != "truncated TUIC command") co_return;
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (!r.ok()) co_return;
    head.insert(head.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r.n));
  }
  // Recorded before resolving, so a destination that cannot be reached still shows up.
  s->record([&](auto& seen) { seen.connects.push_back(header->destination.to_string()); });
  auto executor = c->quic->executor();
  tcp::resolver resolver(executor);
  auto host = header->destination.host();
  auto service = std::to_string(header->destination.port());
  auto [rec, endpoints] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  tcp::socket socket(executor);
  auto [cec, connected] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  SocketStream upstream(std::move(socket));
  // A read may bring payload along with the header. With 120 bytes read and a header of 20, the
  // other 100 must go upstream before the relay starts, or they would be lost.
  if (head.size() > header->length) {
    auto rest = asio::buffer(head.data() + header->length, head.size() - header->length);
    co_await write_all(upstream, rest);
  }
  co_await proxy::testing::relay_both_ways(*stream, upstream, 65536);
}

asio::awaitable<void> server_bidi_streams(std::shared_ptr<ServerState> s, std::shared_ptr<ServerConnection> c) {
  for (;;) {
    auto accepted = co_await c->quic->accept_stream();
    if (!accepted) co_return;
    // Spawned so that a slow connect or a long relay does not hold up the next stream.
    asio::co_spawn(c->quic->executor(), server_connect_stream(s, c, std::move(accepted).value()), asio::detached);
  }
}

asio::awaitable<void> server_accept(std::shared_ptr<ServerState> s) {
  for (;;) {
    auto accepted = co_await s->server->accept();
    if (!accepted) co_return;
    s->record([](auto& seen) { ++seen.connections; });
    auto c = std::make_shared<ServerConnection>(std::move(accepted).value());
    auto executor = c->quic->executor();
    // The loops have to run side by side: the first one sets the flag that the work started by the
    // other two waits for.
    asio::co_spawn(executor, server_uni_streams(s, c), asio::detached);
    asio::co_spawn(executor, server_datagrams(s, c), asio::detached);
    asio::co_spawn(executor, server_bidi_streams(s, c), asio::detached);
  }
}

}  // namespace

// Returns null when the identity, the credentials or the socket cannot be set up. The socket is
// bound before the thread starts, so port() is valid as soon as this returns.
std::unique_ptr<TuicTestServer> TuicTestServer::start(Options options) {
  std::unique_ptr<TuicTestServer> server(new TuicTestServer());
  auto identity = tls::self_signed_p256_identity("tuic");
  if (!identity) return nullptr;
  auto credentials = quic::QuicServerCredentials::load(*identity);
  if (!credentials) return nullptr;
  auto socket = quic::UdpPacketSocket::bind(server->ioc_.get_executor(),
                                            quic::Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!socket) return nullptr;
  server->port_ = (*socket)->local_endpoint().port();
  quic::QuicServerConfig config;
  config.credentials = *credentials;
  config.alpn = {"h3"};
  // Read here because the options are moved into the state further down.
  config.transport.datagrams = options.datagrams;
  config.transport.idle_timeout = std::chrono::seconds(30);
  server->state_ = std::make_shared<State>();
  server->state_->options = std::move(options);
  server->state_->server = quic::QuicServer::start(server->ioc_.get_executor(), *socket, std::move(config));
  // Only queued at this point; it runs once the thread below calls run().
  asio::co_spawn(server->ioc_, server_accept(server->state_), asio::detached);
  server->thread_ = std::thread([ioc = &server->ioc_] {
    // Keeps run() from returning while nothing is pending, so the thread ends through the
    // destructor's stop().
    auto work = asio::make_work_guard(*ioc);
    ioc->run();
  });
  return server;
}

// Stops and joins first, so that the close runs when the server's thread no longer does. The
// checks cover a start() that failed before the thread or the state existed.
TuicTestServer::~TuicTestServer() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
  if (state_ && state_->server) state_->server->close();
}

// Returns a copy, which the test can inspect while the server goes on recording.
TuicTestServer::Seen TuicTestServer::seen() const { return state_->seen.get(); }

bool TuicTestServer::wait_for(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds limit) const {
  return state_->seen.wait_for(ready, limit);
}

}  // namespace skarn::proxy::tuic::testing

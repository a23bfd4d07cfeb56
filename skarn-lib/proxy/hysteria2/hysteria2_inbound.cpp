/*
 * Accepts QUIC connections from clients and hands the TCP and UDP traffic inside them to the
 * dispatcher. listen_tcp binds the sockets or takes over a parked endpoint, then waits until the
 * QUIC server closes. Meanwhile accept_loop checks each peer's address and spawns serve, which
 * demands an HTTP/3 login before it relays anything. After the login, streams go to hyst_tcp_task,
 * and datagrams go through hyst_datagram_loop to one hyst_udp_task per session. These coroutines
 * share the Endpoint and read its `serving` inbound again for new work, so a reload changes
 * settings without dropping connections. Connection state has no lock and relies on the endpoint's
 * executor, while the user table is swapped atomically.
 */
#include "skarn-lib/proxy/hysteria2/hysteria2_inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/proxy/hysteria2/codec.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_sockets.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_stream.h"
#include "skarn-lib/proxy/inbound/inbound_datagram.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/proxy/inbound/user_grants.h"
#include "skarn-lib/proxy/inbound/udp_handover.h"
#include "skarn-lib/proxy/quic/h3_connection.h"
#include "skarn-lib/proxy/quic/quic_server.h"

namespace skarn::proxy::hysteria2 {

namespace {
constexpr std::string_view kHystInLog = "skarn::proxy::hysteria2::inbound";
// Whole packets that may wait in one UDP session's queue. hyst_datagram_loop drops what comes on
// top of that.
constexpr std::size_t kHystInQueue = 64;
// Datagram size that fragments are cut to when the connection reports no maximum of its own.
constexpr std::size_t kHystInDefaultDatagram = 1200;
}  // namespace

// State of one client UDP session, made by the first datagram that carries its ID. `queue` stays
// null until a whole packet has been put together, so a session may exist here with fragments but
// without a running task.
struct HystInboundUdpEntry {
  Defragger defragger;
  std::shared_ptr<runtime::Channel<session::UdpPacket>> queue;
};

// Whether a connection's auth request came in time; shared with the timer
// that closes the connection when it did not.
struct HystAuthWait {
  // Set once the accepting answer has been sent. The timer handler then leaves the connection
  // alone.
  bool done = false;
  // Set by the timer before it closes the connection, so that serve can tell its own time-out from
  // an error on the client's side.
  bool expired = false;
};

// Shared by serve, the datagram loop and the stream and UDP tasks. The last of them to end
// releases it, and the user's grant with it.
struct Hysteria2Inbound::Connection {
  std::shared_ptr<quic::QuicConnection> quic;
  session::SocketAddr client;
  // Stays empty for a login whose table entry has no name, which is the case when the password
  // alone authenticates.
  std::optional<std::string> user;
  std::map<uint32_t, HystInboundUdpEntry> sessions;
  // Closes the connection when its user is no longer admitted.
  proxy::inbound::UserGrant grant;
};

// The running QUIC endpoint with its connections. `serving` is the inbound
// whose settings apply to what comes next (connections, streams, UDP
// sessions): the one that made the endpoint or last took it over. Used on
// the endpoint's executor only.
struct Hysteria2Inbound::Endpoint final : proxy::inbound::ParkedUdpListener {
  Endpoint(std::shared_ptr<quic::QuicServer> quic_server, std::string made_with)
      : server(std::move(quic_server)), identity(std::move(made_with)) {}
  // Left running on a hold nobody took up: it ends on its own executor.
  void close() override {
    // The handler takes its own reference to the server, so it still works if this Endpoint is
    // gone by the time it runs.
    auto ending = server;
    asio::post(server_executor, [ending] { ending->close(); });
  }
  // The reference points into the options of the inbound serving now, which may go once `serving`
  // is replaced. Callers use it or copy from it before their next co_await.
  const proxy::inbound::InboundRecord& record() const { return serving->opts_.record; }
  const std::string& name() const { return serving->opts_.name; }
  std::shared_ptr<const std::map<std::string, std::string>> users() const { return serving->users(); }
  static asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> endpoint);

  std::shared_ptr<quic::QuicServer> server;
  // Set by listen_tcp right after construction; close() posts to it, so it must be there before
  // the endpoint can be parked.
  asio::any_io_executor server_executor;
  std::string identity;
  // A strong reference: the inbound and its options live on while the endpoint serves for it, even
  // after its listen_tcp has ended.
  std::shared_ptr<Hysteria2Inbound> serving;
};

namespace {

// One UDP session of a client, as the dispatcher sees it.
class Hysteria2InboundDatagram final : public proxy::inbound::InboundDatagram {
 public:
  Hysteria2InboundDatagram(std::shared_ptr<Hysteria2Inbound::Connection> connection, uint32_t session_id,
                           std::shared_ptr<runtime::Channel<session::UdpPacket>> queue)
      : connection_(std::move(connection)), session_id_(session_id), queue_(std::move(queue)) {}

  // Ends the session on our side. The entry is erased only if it still holds this very queue, so
  // one since made anew under the same ID survives. A later datagram with this ID then starts a
  // fresh session.
  ~Hysteria2InboundDatagram() override {
    queue_->close();
    auto it = connection_->sessions.find(session_id_);
    if (it != connection_->sessions.end() && it->second.queue == queue_) connection_->sessions.erase(it);
  }

  // Takes the next packet that hyst_datagram_loop queued. That loop closes the queue when the
  // connection's datagram reads fail, which ends the waiting here.
  asio::awaitable<std::optional<session::UdpPacket>> recv() override {
    co_return co_await runtime::receive<session::UdpPacket>(*queue_);
  }

  asio::awaitable<proxy::ErrorCode> send(session::UdpPacket packet) override {
    // Asked for again with each packet, so the fragments follow the connection's present limit.
    auto max = connection_->quic->max_datagram_size().value_or(kHystInDefaultDatagram);
    // One generator per thread: it is seeded once and needs no lock.
    static thread_local std::mt19937 rng{std::random_device{}()};
    // The fragments of one packet share this ID, which lets the receiver put them together. The
    // low 16 bits of the random number are kept.
    uint16_t packet_id = uint16_t(rng());
    auto address = address_text(packet.src_addr);
    auto fragments = fragment_udp(session_id_, packet_id, address, packet.data, max);
    for (auto& fragment : fragments) {
      auto sent = co_await connection_->quic->send_datagram(fragment);
      // Without this fragment the packet cannot be completed, so the remaining ones are not sent.
      if (!sent) co_return asio::error::connection_aborted;
    }
    co_return proxy::ErrorCode{};
  }

 private:
  std::shared_ptr<Hysteria2Inbound::Connection> connection_;
  uint32_t session_id_;
  std::shared_ptr<runtime::Channel<session::UdpPacket>> queue_;
};

// Maps password to user name, so a login is one look-up by the password the client presents. With
// no users and the password "p" the table is {"p": ""}, and the empty name later means no inbound
// user. If two users share a password, the later one's name stays.
std::shared_ptr<const std::map<std::string, std::string>> hyst_user_table(
    const std::vector<proxy::inbound::InboundUser>& users, const std::string& password) {
  auto table = std::make_shared<std::map<std::string, std::string>>();
  if (users.empty()) {
    (*table)[password] = "";
  } else {
    for (const auto& u : users) (*table)[u.password] = u.name;
  }
  return table;
}

// Who may log in: the users, or with none the password alone, as no user.
std::vector<proxy::inbound::InboundUser> hyst_admitted(const std::vector<proxy::inbound::InboundUser>& users,
                                                       const std::string& password) {
  // Must treat an empty list as hyst_user_table does. Otherwise a revocation would close the
  // connections that logged in with the password alone.
  if (!users.empty()) return users;
  return {proxy::inbound::InboundUser{"", password}};
}

// Grants are made and revoked under this key. As it holds the address and not the inbound, an
// inbound that takes over the endpoint can revoke what its predecessor granted.
proxy::inbound::ListenerKey hyst_listener_key(const proxy::inbound::InboundRecord& record) {
  return {"hysteria2", record.addr};
}

// The connections of users the listener no longer admits are closed.
void hyst_revoke_absent(const proxy::inbound::InboundRecord& record, const std::string& name,
                        const std::vector<proxy::inbound::InboundUser>& users, const std::string& password) {
  const auto closed = proxy::inbound::revoke_users_not_in(hyst_listener_key(record), hyst_admitted(users, password));
  if (closed > 0)
    log::info(kHystInLog, "hysteria2 inbound {}: closed {} connections of users no longer admitted", name, closed);
}

// The connection's local address as the plain listeners compare it: the
// listen address when it is a specific one; for a wildcard listener only a
// client on this machine's loopback can match without per-packet addresses.
bool hyst_lan_admits(bool allow_lan, const asio::ip::address& listen, const asio::ip::address& peer) {
  if (allow_lan) return true;
  auto p = session::canonical_ip(peer);
  if (listen.is_unspecified()) return p.is_loopback();
  return p == session::canonical_ip(listen);
}

// Carries one client stream from its request to the end of the relay. It runs detached while the
// caller goes on accepting, so its parameters are taken by value and live in the coroutine frame.
asio::awaitable<void> hyst_tcp_task(std::string name, std::shared_ptr<Hysteria2Inbound::Connection> c,
                                    quic::QuicStreamPtr stream,
                                    std::shared_ptr<proxy::inbound::SessionSink> sink,
                                    std::optional<uint32_t> fw_mark) {
  std::vector<uint8_t> received;
  std::vector<uint8_t> buf(2048);
  session::SocksAddr destination;
  for (;;) {
    // Decodes everything received so far from the start again on each round. An error means a
    // malformed request, and an empty optional means that more bytes are needed.
    auto decoded = decode_tcp_request(received);
    if (!decoded) {
      log::debug(kHystInLog, "hysteria2 inbound {}: failed to read TCP request: {}", name,
                 decoded.error().display());
      co_return;
    }
    if (decoded->has_value()) {
      destination = (*decoded)->destination;
      // What follows the request is already the client's payload, and it is passed on with the
      // stream below. With 100 bytes received and 40 consumed, 60 stay; dropping them would leave
      // a gap at the start of the relayed data.
      received.erase(received.begin(), received.begin() + std::ptrdiff_t((*decoded)->consumed));
      break;
    }
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (!r.ok()) {
      log::debug(kHystInLog, "hysteria2 inbound {}: stream closed before request", name);
      co_return;
    }
    received.insert(received.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r.n));
  }
  auto padding = random_padding();
  // Status 0 is what the outbound takes as success. It goes out before the session is dispatched,
  // so it does not tell the client whether the destination can be reached.
  auto response = encode_tcp_response(0, "", padding);
  auto wrote = co_await write_all(*stream, asio::buffer(response));
  if (!wrote.ok()) {
    log::debug(kHystInLog, "hysteria2 inbound {}: failed to send TCP response: {}", name, wrote.ec.message());
    co_return;
  }
  log::debug(kHystInLog, "hysteria2 inbound TCP: src={} dest={} user={}", c->client.to_string(),
             destination.to_string(), c->user.value_or(""));
  auto s = proxy::inbound::session_skeleton(session::Type::Hysteria2, c->client, fw_mark);
  s.destination = destination;
  s.inbound_user = c->user;
  ProxyStreamPtr relay = std::make_unique<HystStream>(std::move(stream), std::move(received));
  auto relaying = sink->dispatch_stream(std::move(s), std::move(relay));
  co_await std::move(relaying);
}

// Runs one UDP session, started by the first whole packet. That packet's address becomes the
// session's destination, while each later packet still carries its own address.
asio::awaitable<void> hyst_udp_task(std::shared_ptr<Hysteria2Inbound::Connection> c, uint32_t session_id,
                                    std::shared_ptr<runtime::Channel<session::UdpPacket>> queue,
                                    session::SocksAddr destination,
                                    std::shared_ptr<proxy::inbound::SessionSink> sink,
                                    std::optional<uint32_t> fw_mark) {
  auto s = proxy::inbound::session_skeleton(session::Type::Hysteria2, c->client, fw_mark);
  s.network = session::Network::Udp;
  s.destination = std::move(destination);
  s.inbound_user = c->user;
  // When the last reference to this object goes, its destructor takes the session out of the
  // connection's map.
  auto datagram = std::make_shared<Hysteria2InboundDatagram>(c, session_id, std::move(queue));
  co_await sink->dispatch_datagram(std::move(s), std::move(datagram));
}

// Reads the connection's datagrams and sorts them by session ID, starting a task for each session
// that is new. It ends when reading fails, and then closes the queues so that the session tasks
// see the end as well.
asio::awaitable<void> hyst_datagram_loop(std::shared_ptr<Hysteria2Inbound::Endpoint> endpoint,
                                         std::shared_ptr<Hysteria2Inbound::Connection> c) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Copied, because the inbound may be replaced during the wait below and its name with it.
    const std::string name = endpoint->name();
    auto datagram = co_await c->quic->receive_datagram();
    if (!datagram) {
      log::debug(kHystInLog, "hysteria2 inbound {}: datagram read error: {}", name, datagram.error().display());
      // The connection is gone: its UDP sessions end.
      for (auto& [id, entry] : c->sessions)
        if (entry.queue) entry.queue->close();
      co_return;
    }
    auto message = decode_udp_message(*datagram);
    // A malformed datagram is skipped and costs neither the connection nor the other sessions.
    if (!message) {
      log::debug(kHystInLog, "hysteria2 inbound {}: failed to decode UDP datagram: {}", name,
                 message.error().display());
      continue;
    }
    uint32_t id = message->session_id;
    // Makes the entry if the ID is new. No co_await follows before the last use of this reference,
    // so it is not held over a suspension in which the session could be erased.
    auto& entry = c->sessions[id];
    auto whole = entry.defragger.feed(std::move(message).value());
    // More fragments are needed; the defragger keeps those it has been fed.
    if (!whole) continue;
    // The queue carries packets from the client: source the client, destination theirs.
    session::UdpPacket packet{std::move(whole->payload), session::SocksAddr(c->client), whole->address};
    if (!entry.queue) {
      entry.queue = std::make_shared<runtime::Channel<session::UdpPacket>>(executor, kHystInQueue);
      // Queued before the task starts, so the session's first recv finds it. The result needs no
      // check, as a new queue has room for 64 packets.
      runtime::try_send(*entry.queue, std::move(packet));
      const auto& record = endpoint->record();
      asio::co_spawn(executor, hyst_udp_task(c, id, entry.queue, whole->address, record.dispatcher, record.fw_mark),
                     asio::detached);
    } else if (!runtime::try_send(*entry.queue, std::move(packet))) {
      // Dropping is what UDP allows. Waiting for room here would hold up the connection's other
      // sessions.
      log::trace(kHystInLog, "hysteria2 inbound {}: udp session {} queue full, dropping datagram", name, id);
    }
  }
}

}  // namespace

// users_ is built from opts_, which is already set because the header declares it first. Keep that
// order of members.
Hysteria2Inbound::Hysteria2Inbound(Hysteria2InboundOptions options)
    : opts_(std::move(options)), users_(hyst_user_table(opts_.users, opts_.password)) {}

// Runs when the last reference goes. That can be later than the end of listen_tcp, as the
// endpoint's `serving` and logins in progress hold the inbound too.
Hysteria2Inbound::~Hysteria2Inbound() {
  log::info(kHystInLog, "Hysteria2 inbound listener on {} stopped", opts_.record.addr.to_string());
}

// The new table is published before the old grants are revoked. The other way round, a removed
// user could log in again between the two steps. An empty list brings back login by the password
// alone.
void Hysteria2Inbound::set_users(const std::vector<proxy::inbound::InboundUser>& users) {
  auto table = hyst_user_table(users, opts_.password);
  // Swaps the whole table at once. A login in progress keeps the table it loaded, so its iterators
  // stay valid.
  std::atomic_store(&users_, table);
  log::info(kHystInLog, "hysteria2 inbound {}: user list updated ({} users)", opts_.name, users.size());
  hyst_revoke_absent(opts_.record, opts_.name, users, opts_.password);
}

std::shared_ptr<const std::map<std::string, std::string>> Hysteria2Inbound::users() const {
  return std::atomic_load(&users_);
}

asio::awaitable<Result<void>> Hysteria2Inbound::listen_udp() { co_return ok(); }

std::string Hysteria2Inbound::endpoint_identity() const {
  std::string id = fmt::format("{} ports", opts_.record.addr.to_string());
  for (uint16_t port : opts_.extra_ports) id += fmt::format(" {}", port);
  // The obfuscation wraps the sockets themselves.
  id += opts_.obfs_password ? " obfs " + *opts_.obfs_password : std::string(" plain");
  return id;
}

asio::awaitable<Result<void>> Hysteria2Inbound::listen_tcp() {
  // Keeps this inbound alive over the waits below. It needs the inbound to be owned by a
  // shared_ptr already.
  auto keep = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  // Loaded before a parked endpoint is taken, so a bad certificate makes the listener fail without
  // touching the running endpoint.
  auto credentials = quic::QuicServerCredentials::load(opts_.identity);
  if (!credentials) co_return std::move(credentials).error();
  const quic::Udp::endpoint address(opts_.record.addr.ip, opts_.record.addr.port);
  std::shared_ptr<Endpoint> endpoint;
  // Once taken, the parked listener is ours to keep or close. It is kept if it is an Endpoint with
  // the same identity and a server still running. One of another kind fails the cast and is closed
  // through its base class.
  if (auto parked = proxy::inbound::take_parked_udp_listener(address)) {
    auto kept = std::dynamic_pointer_cast<Endpoint>(parked);
    if (kept && kept->identity == endpoint_identity() && !kept->server->is_closed()) {
      endpoint = std::move(kept);
      log::debug(kHystInLog, "hysteria2 inbound {}: took over the running endpoint and its connections", opts_.name);
    } else if (kept) {
      kept->server->close();  // its port is bound anew below
    } else {
      parked->close();
    }
  }
  if (endpoint) {
    // A kept endpoint needs just the new certificate. Its accept loop is still running and must
    // not be started a second time.
    endpoint->server->set_credentials(std::move(credentials).value());
  } else {
    std::vector<quic::PacketSocketPtr> sockets;
    std::vector<uint16_t> ports{opts_.record.addr.port};
    ports.insert(ports.end(), opts_.extra_ports.begin(), opts_.extra_ports.end());
    // Binds the main port and then the extra ones, all for the same QUIC server. If one cannot be
    // bound, the listener fails before a server is started.
    for (uint16_t port : ports) {
      auto bound = quic::UdpPacketSocket::bind(executor, Udp::endpoint(opts_.record.addr.ip, port));
      if (!bound) co_return std::move(bound).error();
      quic::PacketSocketPtr socket = std::move(bound).value();
      if (opts_.obfs_password) socket = std::make_shared<SalamanderSocket>(std::move(socket), *opts_.obfs_password);
      sockets.push_back(std::move(socket));
    }
    quic::QuicServerConfig config;
    config.credentials = std::move(credentials).value();
    // The login is an HTTP/3 request, so the connection is negotiated as HTTP/3.
    config.alpn = {"h3"};
    config.transport.idle_timeout = std::chrono::seconds(300);
    endpoint = std::make_shared<Endpoint>(quic::QuicServer::start(executor, std::move(sockets), config),
                                          endpoint_identity());
    endpoint->server_executor = executor;
    asio::co_spawn(executor, Endpoint::accept_loop(endpoint), asio::detached);
  }
  // From here on new connections, streams and UDP sessions take this inbound's settings. Stream
  // and UDP tasks already running keep the dispatcher and mark they were given.
  endpoint->serving = keep;
  // A kept endpoint's connections are those of the users the previous
  // listener admitted.
  hyst_revoke_absent(opts_.record, opts_.name, opts_.users, opts_.password);
  // However the listener ends: on a held address (a reload that keeps it)
  // the endpoint runs on, parked, for the next listener; else it closes.
  struct ParkOrClose {
    std::shared_ptr<Endpoint> endpoint;
    quic::Udp::endpoint address;
    // Done in a destructor so that it also happens when this coroutine is destroyed during the
    // wait below, where code after the co_await would not run.
    ~ParkOrClose() {
      // A closed endpoint is not offered for parking. Parking returns false when the address is
      // not held, and then the server is closed here.
      if (endpoint->server->is_closed() || !proxy::inbound::park_udp_listener(address, endpoint)) endpoint->server->close();
    }
  } park_or_close{endpoint, address};
  log::info(kHystInLog, "Hysteria2 QUIC listening at: {}",
            session::SocketAddr(endpoint->server->local_endpoint()).to_string());
  co_await endpoint->server->wait_closed();
  log::warn(kHystInLog, "hysteria2 inbound {}: endpoint closed", opts_.name);
  co_return ok();
}

// Runs once per endpoint and goes on across takeovers, which is why it asks for the record again
// with each connection. It ends when the server accepts no more.
asio::awaitable<void> Hysteria2Inbound::Endpoint::accept_loop(std::shared_ptr<Endpoint> endpoint) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await endpoint->server->accept();
    if (!accepted) co_return;
    auto quic = std::move(accepted).value();
    auto peer = session::SocketAddr(quic->remote_endpoint()).canonical();
    const auto& record = endpoint->record();
    if (!hyst_lan_admits(record.allow_lan, record.addr.ip, peer.ip)) {
      quic->close(0, "not allowed");
      log::warn(kHystInLog, "hysteria2 inbound {}: connection from {} rejected (not allowed)", endpoint->name(),
                peer.to_string());
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->quic = std::move(quic);
    c->client = peer;
    // Detached, so a client that is slow to log in does not delay the next accept.
    asio::co_spawn(executor, serve(endpoint, std::move(c)), asio::detached);
  }
}

// Takes one connection through its login and then accepts its streams until it closes. A failure
// on the way logs the reason, closes the connection and returns before any grant is made.
asio::awaitable<void> Hysteria2Inbound::serve(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Connection> c) {
  auto executor = co_await asio::this_coro::executor;
  // The settings of the inbound serving now; its streams later take those
  // of the inbound serving then.
  const auto inbound = endpoint->serving;
  const auto& opts_ = inbound->opts_;
  // A client that completes the QUIC handshake and then sends no auth
  // request would hold the connection for good: its keep-alives postpone
  // the idle time-out. Its request (and our answer) gets the same bound as
  // any other inbound's handshake; past it the connection closes, which
  // ends the pending stream accept or request read.
  auto auth_wait = std::make_shared<HystAuthWait>();
  // Destroyed when serve returns, which cancels the wait. The handler then still runs, with an
  // error, and touches nothing but its own captures.
  asio::steady_timer auth_deadline(executor, opts_.record.handshake_timeout);
  auto on_auth_deadline = [auth_wait, quic = c->quic](const boost::system::error_code& ec) {
    // `done` covers a timer that had already expired, with its handler queued, when the login
    // succeeded: cancel() no longer reaches it.
    if (ec || auth_wait->done) return;
    auth_wait->expired = true;
    quic->close(0, "auth failed");
  };
  auth_deadline.async_wait(std::move(on_auth_deadline));
  // After a time-out the error passed in is just the result of our own close, so the time-out is
  // logged instead.
  auto fail = [&](const std::string& error) {
    log::debug(kHystInLog, "hysteria2 inbound auth failed from {}:{}", c->client.to_string(),
               auth_wait->expired ? std::string("auth request timed out") : error);
    c->quic->close(0, "auth failed");
  };
  auto started = co_await quic::H3Connection::start(c->quic);
  if (!started) co_return fail(started.error().display());
  auto h3 = std::move(started).value();
  // The first stream has to carry the login; the ones accepted after it are TCP requests.
  auto first = co_await c->quic->accept_stream();
  if (!first) co_return fail("no auth request received");
  auto auth_stream = std::move(first).value();
  auto request = co_await h3->read_request(*auth_stream);
  if (!request) co_return fail("no auth request received");
  auto method = request->get(":method").value_or("");
  auto path = request->get(":path").value_or("");
  if (method != "POST" || path != "/auth") {
    std::vector<quic::H3Header> not_found = {{":status", "404"}};
    auto answered = co_await h3->respond(*auth_stream, not_found);
    (void)answered;
    co_return fail(fmt::format("unexpected hysteria2 auth request: {} {}", method, path));
  }
  auto password = request->get("hysteria-auth");
  // Held until the end of serve, because `found` points into it and set_users may publish another
  // table meanwhile.
  auto table = inbound->users();
  // A missing or empty password counts as not found, whatever the table holds.
  auto found = password && !password->empty() ? table->find(*password) : table->end();
  if (found == table->end()) {
    std::vector<quic::H3Header> refused = {{":status", "401"}, {"hysteria-padding", random_padding()}};
    auto answered = co_await h3->respond(*auth_stream, refused);
    (void)answered;
    co_return fail("invalid password");
  }
  // The outbound expects just this status and refuses the login if the hysteria-cc-rx or
  // hysteria-udp header is missing.
  std::vector<quic::H3Header> accepted = {{":status", "233"},
                                          {"hysteria-cc-rx", "auto"},
                                          {"hysteria-udp", "true"},
                                          {"hysteria-padding", random_padding()}};
  auto answered = co_await h3->respond(*auth_stream, accepted);
  if (!answered) co_return fail(answered.error().display());
  // The deadline may have passed while the answer was being sent. The connection is closed then
  // and must not get a grant.
  if (auth_wait->expired) co_return fail("");
  auth_wait->done = true;
  auth_deadline.cancel();
  if (!found->second.empty()) c->user = found->second;
  // The grant is kept in the connection, so it lasts as long as that does. The callback may come
  // from whatever thread changes the users, so it posts the close to the connection's executor.
  // Its weak pointer does not prolong the connection's life.
  c->grant = proxy::inbound::grant_user(hyst_listener_key(opts_.record),
                                        proxy::inbound::GrantedUser::of(found->second, *password),
                                        [executor, weak = std::weak_ptr<quic::QuicConnection>(c->quic)] {
                                          asio::post(executor, [weak] {
                                            if (auto quic = weak.lock()) quic->close(0, "user removed");
                                          });
                                        });
  log::debug(kHystInLog, "hysteria2 inbound {}: authenticated, user={}", opts_.name, found->second);

  // Started after the login, so no UDP session begins for a client that has not been admitted.
  asio::co_spawn(executor, hyst_datagram_loop(endpoint, c), asio::detached);
  for (;;) {
    auto stream = co_await c->quic->accept_stream();
    if (!stream) {
      log::debug(kHystInLog, "hysteria2 inbound {}: connection closed: {}", endpoint->name(),
                 c->quic->close_reason().value_or(""));
      co_return;
    }
    // Read again for each stream, so those opened after a reload go to the new inbound's
    // dispatcher.
    const auto& record = endpoint->record();
    asio::co_spawn(executor,
                   hyst_tcp_task(endpoint->name(), c, std::move(stream).value(), record.dispatcher, record.fw_mark),
                   asio::detached);
  }
}

}  // namespace skarn::proxy::hysteria2

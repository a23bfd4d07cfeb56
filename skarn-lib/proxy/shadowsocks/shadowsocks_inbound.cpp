#include "skarn-lib/proxy/shadowsocks/shadowsocks_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/proxy/inbound/accept_loop.h"
#include "skarn-lib/proxy/inbound/handshake_deadline.h"
#include "skarn-lib/proxy/inbound/inbound_datagram.h"
#include "skarn-lib/proxy/inbound/granted_stream.h"
#include "skarn-lib/proxy/inbound/udp_handover.h"
#include "skarn-lib/proxy/inbound/user_grants.h"
#include "skarn-lib/proxy/protocol_error.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet_2022.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::shadowsocks {
namespace {

namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kSsInboundLog = "skarn::proxy::shadowsocks::inbound";

bool aes_2022(const CipherSpec& spec) {
  return spec.kind == CipherKind::Aes128Gcm2022 || spec.kind == CipherKind::Aes256Gcm2022;
}

// What a 2022 client's last packet says, to protect the answers to it.
struct ClientControl {
  std::uint64_t client_session = 0;
  std::uint64_t server_session = 0;
  std::uint64_t next_packet = 0;
  std::vector<std::uint8_t> user_key;
  PacketWindow window;
};

// The listener's UDP socket with what answering its clients takes (their
// 2022 control entries, the keys, the user table). It outlives the
// listener across a reload that keeps it (same address, cipher and
// password): the next listener takes it over, parked in between, so its
// clients' sessions keep their way back. Used on its executor only.
class ShadowsocksUdpPort final : public proxy::inbound::ParkedUdpListener,
                                 public std::enable_shared_from_this<ShadowsocksUdpPort> {
 public:
  static constexpr std::size_t kBuffer = 65535;

  ShadowsocksUdpPort(ip::udp::socket socket, std::string made_with, CipherSpec spec, std::vector<std::uint8_t> key,
                     SaltRegistryPtr salts)
      : socket_(std::move(socket)), identity_(std::move(made_with)), spec_(spec), key_(std::move(key)),
        salts_(std::move(salts)) {}

  // Nobody took it up: it ends on its own executor.
  void close() override {
    auto executor = socket_.get_executor();
    asio::post(executor, [keep = shared_from_this()] { keep->close_now(); });
  }
  void close_now() {
    closed_ = true;
    ErrorCode ignored;
    socket_.close(ignored);
  }
  bool open() const { return !closed_ && socket_.is_open(); }
  const std::string& identity() const { return identity_; }
  void set_users(std::shared_ptr<const UserTable> users) { users_ = std::move(users); }

  // The listener using it stops: its session takes no more packets (its
  // pending receive ends), the next listener's does.
  std::uint64_t generation() const { return generation_; }
  std::uint64_t start_generation() { return ++generation_; }
  void retire() {
    ++generation_;
    ErrorCode ignored;
    socket_.cancel(ignored);
  }

  // The next packet from a client, decoded, received into `buffer` (the
  // view's own: the receive of a stopped listener's view may still be
  // completing while the next one's starts); none once the socket closed
  // or the listener of `generation` stopped.
  asio::awaitable<std::optional<session::UdpPacket>> recv(std::uint64_t generation, std::vector<std::uint8_t>& buffer) {
    for (;;) {
      if (generation != generation_ || closed_) co_return std::nullopt;
      ip::udp::endpoint sender;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), sender,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) co_return std::nullopt;
      const session::SocketAddr client(session::canonical_ip(sender.address()), sender.port());
      auto packet = decode({buffer.data(), n}, client);
      if (!packet.ok()) {
        // Anyone can send such datagrams at any rate: one line per kind of
        // failure per interval.
        static log::RateLimit undecodable;
        const std::string why = packet.error().display();
        log::limited(undecodable, why, log::Level::Warn, kSsInboundLog, "failed to receive udp packet: {}", why);
        continue;
      }
      log::debug(kSsInboundLog, "recv udp packet from inbound: {} bytes for {}", packet->payload.size(), packet->addr);
      session::UdpPacket out;
      out.data = std::move(packet->payload);
      out.src_addr = client;
      out.dst_addr = std::move(packet->addr);
      co_return out;
    }
  }

  asio::awaitable<ErrorCode> send(session::UdpPacket packet) {
    if (closed_) co_return asio::error::operation_aborted;
    log::debug(kSsInboundLog, "start sending udp packet: {}", packet.debug_string());
    const auto* to = packet.dst_addr.ip();
    if (!to) co_return make_error_code(boost::system::errc::invalid_argument);
    const session::SocketAddr client = to->canonical();
    out_.clear();
    if (spec_.edition2022()) {
      auto entry = controls_.find(client.to_string());
      if (entry == controls_.end()) {
        log::error(kSsInboundLog, "no control entry for client {} - dropping response to avoid iPSK fallback", client);
        co_return ErrorCode{};
      }
      auto& control = entry->second;
      if (control.next_packet == UINT64_MAX) co_return protocol_error("packet_id overflow");
      encode_udp_response_2022(spec_, control.user_key, control.server_session, control.next_packet++,
                               control.client_session, packet.src_addr, packet.data, out_);
    } else {
      encode_udp_packet(spec_, key_, salts_->fresh(spec_.salt_size), packet.src_addr, packet.data, out_);
    }
    ip::udp::endpoint ep = client.udp();
    ErrorCode local_ec;
    if (socket_.local_endpoint(local_ec).protocol() == ip::udp::v6() && ep.address().is_v4())
      ep = {ip::make_address_v6(ip::v4_mapped, ep.address().to_v4()), ep.port()};
    log::debug(kSsInboundLog, "send udp packet to client {}", client);
    for (int attempt = 0;; ++attempt) {
      auto [ec, n] = co_await socket_.async_send_to(asio::buffer(out_), ep, asio::as_tuple(asio::use_awaitable));
      // A hand-over cancels what waits on the socket; an answer goes out all the same.
      if (ec == asio::error::operation_aborted && !closed_ && attempt == 0) continue;
      if (ec) co_return closed_ ? ErrorCode(asio::error::operation_aborted) : ec;
      if (n < out_.size()) {
        log::error(kSsInboundLog, "failed to write entire datagram, written: {}", n);
        co_return make_error_code(boost::system::errc::message_size);
      }
      co_return ErrorCode{};
    }
  }

 private:
  Result<UdpPacket> decode(std::span<const std::uint8_t> bytes, const session::SocketAddr& client) {
    if (!spec_.edition2022()) return decode_udp_packet(spec_, key_, bytes);
    SKARN_TRY(auto request, decode_udp_request_2022(spec_, key_, users_.get(), bytes));
    auto& control = controls_[client.to_string()];
    if (control.user_key.empty() || control.client_session != request.session_id) {
      // A new client session (or the client's first packet): fresh state.
      control = ClientControl{};
      control.client_session = request.session_id;
      random_fill({reinterpret_cast<std::uint8_t*>(&control.server_session), sizeof control.server_session});
    }
    if (!control.window.accept(request.packet_id)) return io_error(IoKind::InvalidInput, "repeated packet");
    control.user_key = std::move(request.user_key);
    return std::move(request.packet);
  }

  ip::udp::socket socket_;
  std::string identity_;
  CipherSpec spec_;
  std::vector<std::uint8_t> key_;
  std::shared_ptr<const UserTable> users_;
  SaltRegistryPtr salts_;
  std::vector<std::uint8_t> out_;
  // Keyed by the client's canonical address text.
  std::map<std::string, ClientControl> controls_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

// One listener's view of the port: the datagram side of its one UDP
// session, packets from every client, each answered to its sender.
class InboundShadowsocksDatagram final : public proxy::inbound::InboundDatagram {
 public:
  explicit InboundShadowsocksDatagram(std::shared_ptr<ShadowsocksUdpPort> port)
      : port_(std::move(port)), generation_(port_->start_generation()), buffer_(ShadowsocksUdpPort::kBuffer) {}

  asio::awaitable<std::optional<session::UdpPacket>> recv() override { return port_->recv(generation_, buffer_); }
  asio::awaitable<ErrorCode> send(session::UdpPacket packet) override { return port_->send(std::move(packet)); }
  bool handed_over() const override { return port_->generation() != generation_ && port_->open(); }

 private:
  std::shared_ptr<ShadowsocksUdpPort> port_;
  std::uint64_t generation_;
  std::vector<std::uint8_t> buffer_;
};

// Binds the listener's UDP port. A listener of the set a reload replaces
// may still be letting go of it: an address in use is tried again for a
// while before it counts.
asio::awaitable<Result<ip::udp::socket>> bind_udp(ip::udp::endpoint ep) {
  constexpr int kTries = 30;
  constexpr auto kPause = std::chrono::milliseconds(100);
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 1;; ++attempt) {
    ip::udp::socket socket(executor);
    ErrorCode ec;
    socket.open(ep.protocol(), ec);
    if (!ec) socket.bind(ep, ec);
    if (!ec) co_return std::move(socket);
    if (ec != asio::error::address_in_use || attempt == kTries) co_return SkarnError::io(ec);
    asio::steady_timer pause(executor, kPause);
    auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (pec) co_return SkarnError::io(pec);
  }
}

}  // namespace

ShadowsocksInbound::ShadowsocksInbound(ShadowsocksInboundOptions options)
    : opts_(std::move(options)), users_(opts_.users) {}

ShadowsocksInbound::~ShadowsocksInbound() {
  log::info(kSsInboundLog, "Shadowsocks inbound listener on {} stopped", opts_.record.addr);
}

Result<ShadowsocksInbound::Config> ShadowsocksInbound::config() const {
  SKARN_TRY(auto spec, cipher_spec(opts_.cipher));
  auto keys = key_material(spec, opts_.password);
  if (!keys.ok()) return io_error(IoKind::InvalidInput, "Failed to create Shadowsocks config: " + keys.error().display());
  return Config{spec, std::move(keys->key)};
}

std::vector<proxy::inbound::InboundUser> ShadowsocksInbound::users() const {
  std::lock_guard lock(mutex_);
  return users_;
}

std::shared_ptr<const UserTable> ShadowsocksInbound::user_table(const CipherSpec& spec) const {
  const auto list = users();
  if (list.empty()) return nullptr;
  auto table = std::make_shared<UserTable>();
  for (const auto& user : list) {
    auto key = encoding::decode_base64(user.password);
    if (key.ok() && key->size() != spec.key_size) key = io_error(IoKind::InvalidInput, "invalid key length: " + std::to_string(key->size()));
    if (!key.ok()) {
      log::warn(kSsInboundLog, "Skipping invalid SS user '{}': {}", user.name, key.error().display());
      continue;
    }
    const auto identity = user_identity(*key);
    (*table)[identity] = User2022{user.name, std::move(key).value()};
  }
  log::info(kSsInboundLog, "shadowsocks inbound {}: loaded {}/{} users", opts_.record.addr, table->size(), list.size());
  if (!aes_2022(spec)) return nullptr;
  return table;
}

void ShadowsocksInbound::revoke_absent_users(const Config& config) const {
  // A connection is known by the key it is sealed with: a user's, or the
  // listener's own for those without users.
  std::vector<proxy::inbound::GrantedUser> admitted{proxy::inbound::GrantedUser::of("", config.key)};
  if (aes_2022(config.spec)) {
    for (const auto& user : users()) {
      auto key = encoding::decode_base64(user.password);
      if (key.ok()) admitted.push_back(proxy::inbound::GrantedUser::of(user.name, *key));
    }
  }
  const auto closed = proxy::inbound::revoke_users(listener_key(), [&](const proxy::inbound::GrantedUser& granted) {
    return std::any_of(admitted.begin(), admitted.end(), [&](const proxy::inbound::GrantedUser& a) {
      return a.name == granted.name && a.credential == granted.credential;
    });
  });
  if (closed > 0)
    log::info(kSsInboundLog, "shadowsocks inbound {}: closed {} connections of users no longer admitted",
              opts_.record.addr, closed);
}

proxy::inbound::ListenerKey ShadowsocksInbound::listener_key() const { return {"shadowsocks", opts_.record.addr}; }

void ShadowsocksInbound::set_users(const std::vector<proxy::inbound::InboundUser>& users) {
  std::vector<proxy::inbound::InboundUser> fresh = users;  // copied before the lock is taken
  std::vector<std::shared_ptr<Wakeup>> wake;
  std::uint64_t version;
  {
    std::lock_guard lock(mutex_);
    users_ = std::move(fresh);
    version = ++users_version_;
    for (auto& w : watchers_) {
      if (auto live = w.lock()) wake.push_back(std::move(live));
    }
  }
  for (auto& w : wake) (void)runtime::try_send(*w, version);
}

std::shared_ptr<ShadowsocksInbound::Wakeup> ShadowsocksInbound::watch_users(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  std::erase_if(watchers_, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
  return watchers_.emplace_back(std::make_shared<Wakeup>(executor, 1)).lock();
}

asio::awaitable<void> ShadowsocksInbound::log_tcp_user_changes(std::shared_ptr<Wakeup> wakeup, Config config) {
  for (;;) {
    auto version = co_await runtime::receive<std::uint64_t>(*wakeup);
    if (!version) co_return;
    log::info(kSsInboundLog, "shadowsocks inbound {}: TCP user list updated ({} users)", opts_.record.addr,
              users().size());
    auto table = user_table(config.spec);
    {
      std::lock_guard lock(mutex_);
      tcp_table_ = std::move(table);
    }
    revoke_absent_users(config);
  }
}

asio::awaitable<Result<void>> ShadowsocksInbound::listen_tcp() {
  auto self = shared_from_this();
  auto built = this->config();
  if (!built.ok()) co_return std::move(built).error();
  auto config = std::move(built).value();
  auto executor = co_await asio::this_coro::executor;
  auto wakeup = watch_users(executor);
  {
    auto table = user_table(config.spec);
    std::lock_guard lock(mutex_);
    tcp_table_ = std::move(table);
  }
  // A reload that keeps the listener: the connections of users it no
  // longer admits end.
  revoke_absent_users(config);
  const proxy::inbound::AcceptLoopOptions options{opts_.record.addr, opts_.record.allow_lan,
                                                  std::string(kSsInboundLog)};
  // Each connection runs where its socket was handed (a connection loop of
  // the host's, or this listener's loop): it takes the user table as it is
  // now, and the replay registry is locked.
  const proxy::inbound::OnAccepted on_accepted = [self, config](ip::tcp::socket socket, session::SocketAddr peer) {
    std::shared_ptr<const UserTable> table;
    {
      std::lock_guard lock(self->mutex_);
      table = self->tcp_table_;
    }
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, self->serve(self, std::move(socket), std::move(peer), config, std::move(table)),
                   asio::detached);
  };
  auto ended = co_await (proxy::inbound::run_accept_loop(options, on_accepted) ||
                         log_tcp_user_changes(wakeup, config));
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  co_return Result<void>{};
}

asio::awaitable<void> ShadowsocksInbound::serve(std::shared_ptr<ShadowsocksInbound> keep, ip::tcp::socket socket,
                                                session::SocketAddr peer, Config config,
                                                std::shared_ptr<const UserTable> users) {
  StreamRole role;
  role.server = true;
  role.users = std::move(users);
  role.replay = replay_;
  std::vector<std::uint8_t> salt(config.spec.salt_size);
  random_fill(salt);
  auto transport = std::make_unique<SocketStream>(std::move(socket));
  // A client that never finishes its salt and header (or sends it a byte at
  // a time) must not hold the connection: the deadline shuts the socket,
  // which ends read_target().
  proxy::inbound::HandshakeDeadline deadline(transport->socket(), opts_.record.handshake_timeout);
  auto stream = std::make_unique<ShadowsocksStream>(std::move(transport), config.spec, std::move(config.key),
                                                    std::move(salt), std::vector<std::uint8_t>{}, std::move(role));
  auto target = co_await stream->read_target();
  deadline.disarm();
  if (!target.ok()) {
    // A scan or a client with the wrong key fails every connection the same
    // way: one line per kind of failure per interval.
    static log::RateLimit handshake_failures;
    const std::string why = target.error().display();
    log::limited(handshake_failures, why, log::Level::Warn, kSsInboundLog, "Failed to perform Shadowsocks handshake: {}",
                 why);
    co_return;
  }
  log::debug(kSsInboundLog, "Shadowsocks TCP connection target: {}", *target);
  auto s = proxy::inbound::session_skeleton(session::Type::Shadowsocks, peer, opts_.record.fw_mark);
  s.destination = std::move(target).value();
  // Relayed as its user's connection: closed when the user is no longer admitted.
  auto user = proxy::inbound::GrantedUser::of(stream->user().value_or(""), stream->key());
  const auto executor = co_await asio::this_coro::executor;
  ProxyStreamPtr granted = std::make_unique<proxy::inbound::GrantedStream>(std::move(stream), executor,
                                                                           listener_key(), std::move(user));
  auto dispatcher = opts_.record.dispatcher;
  auto relaying = dispatcher->dispatch_stream(std::move(s), std::move(granted));
  co_await std::move(relaying);
}

asio::awaitable<Result<void>> ShadowsocksInbound::listen_udp() {
  auto self = shared_from_this();
  auto wakeup = watch_users(co_await asio::this_coro::executor);
  auto built = this->config();
  if (!built.ok()) co_return std::move(built).error();
  auto config = std::move(built).value();
  const ip::udp::endpoint address = opts_.record.addr.udp();
  // The port a reload that keeps this listener hands over, with its
  // clients' state; else a fresh one.
  const std::string identity = opts_.cipher + " " + opts_.password;
  std::shared_ptr<ShadowsocksUdpPort> port;
  if (auto parked = proxy::inbound::take_parked_udp_listener(address)) {
    auto kept = std::dynamic_pointer_cast<ShadowsocksUdpPort>(parked);
    if (kept && kept->identity() == identity && kept->open()) {
      port = std::move(kept);
      log::debug(kSsInboundLog, "shadowsocks inbound {}: took over the running UDP socket", opts_.record.addr);
    } else if (kept) {
      kept->close_now();  // its port is bound anew below
    } else {
      parked->close();
    }
  }
  if (!port) {
    auto bound = co_await bind_udp(address);
    if (!bound.ok()) co_return std::move(bound).error();
    port = std::make_shared<ShadowsocksUdpPort>(std::move(bound).value(), identity, config.spec, std::move(config.key),
                                                replay_);
  }
  port->set_users(user_table(config.spec));
  auto datagram = std::make_shared<InboundShadowsocksDatagram>(port);
  // However the listener ends, its session takes no more packets. On a
  // held address (a reload that keeps the listener) the socket stays open,
  // parked, for the next listener, and the session still answers what it
  // took; otherwise the port is free for the next bind.
  struct ParkOrClose {
    std::shared_ptr<ShadowsocksUdpPort> port;
    ip::udp::endpoint address;
    ~ParkOrClose() {
      port->retire();
      if (!port->open() || !proxy::inbound::park_udp_listener(address, port)) port->close_now();
    }
  } park_or_close{port, address};
  session::Session s;
  s.network = session::Network::Udp;
  s.kind = session::Type::Shadowsocks;
  s.packet_mark = opts_.record.fw_mark;
  // A new user list applies to the next packet; the socket stays.
  auto take_user_changes = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto version = co_await runtime::receive<std::uint64_t>(*wakeup);
      if (!version) co_return;
      log::info(kSsInboundLog, "shadowsocks inbound {}: UDP user list updated ({} users)", opts_.record.addr,
                users().size());
      port->set_users(user_table(config.spec));
    }
  };
  auto dispatcher = opts_.record.dispatcher;
  co_await (dispatcher->dispatch_datagram(std::move(s), datagram) || take_user_changes());
  co_return Result<void>{};
}

}  // namespace skarn::proxy::shadowsocks

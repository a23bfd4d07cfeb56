/*
 * Serves AnyTLS clients from the accepted socket to the dispatcher. The accept callback applies
 * the LAN rule, picks up a changed user list and spawns serve; serve runs open under a deadline,
 * then drops the connection, copies it to and from the fallback, or wraps it and dispatches it as
 * a stream or a UDP session. Shared holds the options, TLS context and user table, and each
 * connection keeps a reference to it, so connections can outlast the AnytlsInbound object. A new
 * table is swapped in whole under the mutex before connections whose user it lacks are closed.
 */
#include "skarn-lib/proxy/anytls/inbound/anytls_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <array>
#include <mutex>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/common/tls/server_config.h"
#include "skarn-lib/proxy/anytls/anytls_stream.h"
#include "skarn-lib/proxy/anytls/inbound/client_opening.h"
#include "skarn-lib/proxy/anytls/inbound/user_table.h"
#include "skarn-lib/proxy/anytls/udp_over_tcp.h"
#include "skarn-lib/proxy/inbound/accept_loop.h"
#include "skarn-lib/proxy/inbound/granted_stream.h"
#include "skarn-lib/proxy/inbound/user_grants.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::anytls {

namespace ssl = boost::asio::ssl;
namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kAnytlsInboundLog = "skarn::proxy::anytls";
// Each direction has a buffer of this size, so one passed-on connection holds 2 x 16 KiB = 32 KiB
// while it is copied.
constexpr std::size_t kAnytlsFallbackBuffer = 16 * 1024;

// The server end of one client's TLS connection.
class TlsServerStream final : public ProxyStream {
 public:
  TlsServerStream(ip::tcp::socket socket, ssl::context& context) : tls_(std::move(socket), context) {}

  ip::tcp::socket& socket() { return tls_.next_layer(); }

  // as_tuple turns failures into values, so a failed handshake comes back as an error code and
  // open can log it instead of catching an exception.
  asio::awaitable<boost::system::error_code> handshake() {
    auto [ec] = co_await tls_.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await tls_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    // A client that closes without close_notify ends the stream all the same.
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    auto [ec, n] = co_await tls_.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }
  // Half-close at the transport, as the client side does.
  asio::awaitable<ErrorCode> shutdown() override {
    ErrorCode ec;
    socket().shutdown(ip::tcp::socket::shutdown_send, ec);
    co_return ec;
  }
  // Pending reads and writes run on this socket, so cancelling it makes them complete with an
  // error; the stream itself stays open.
  void cancel() override {
    ErrorCode ignored;
    socket().cancel(ignored);
  }

 private:
  ssl::stream<ip::tcp::socket> tls_;
};

// What the opening of one connection came to.
struct Accepted {
  // Empty when the listener has no users and the password alone matched; the session then gets no
  // inbound_user.
  std::string user;
  // Kept after the lookup because granted derives the credential from it, which revoke_absent
  // later compares.
  std::array<std::uint8_t, 32> hash{};
  StreamOpening opening;
};
// The bytes already taken from a client whose hash matched no entry. pass_on must replay them,
// since the fallback would otherwise miss the start of the client's data.
struct PassOn {
  std::array<std::uint8_t, 32> hash{};
};
using Outcome = std::variant<std::monostate, Accepted, PassOn>;

// Copies one direction until it ends, then ends the other side's writes.
// An error aborts both directions.
asio::awaitable<std::pair<std::uint64_t, ErrorCode>> copy_one_way(ProxyStream& from, ProxyStream& to) {
  std::vector<std::uint8_t> buffer(kAnytlsFallbackBuffer);
  std::uint64_t total = 0;
  for (;;) {
    auto r = co_await from.read_some(asio::buffer(buffer));
    // Tested ahead of other errors because it is the ordinary end: only this direction closes, and
    // the opposite copy goes on until its own end.
    if (r.ec == asio::error::eof) {
      (void)co_await to.shutdown();
      co_return std::pair{total, ErrorCode{}};
    }
    if (!r.ok()) {
      to.cancel();
      co_return std::pair{total, r.ec};
    }
    auto w = co_await write_all(to, asio::buffer(buffer.data(), r.n));
    if (!w.ok()) {
      from.cancel();
      co_return std::pair{total, w.ec};
    }
    // Counted after the write, so the total leaves out a chunk whose write failed.
    total += r.n;
  }
}

// The fallback's addresses, from the system's resolver on a worker.
asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> resolve_fallback(const std::string& target) {
  auto addr = session::SocksAddr::from_str(target);
  if (!addr.ok()) co_return std::move(addr).error();
  // Runs on another thread, so host and port are captured by value. The resolve call is
  // synchronous, which is why the local io_context never has to be run.
  auto lookup = [host = addr->host(), port = std::to_string(addr->port())]() {
    asio::io_context io;
    ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    std::vector<ip::tcp::endpoint> out;
    if (!ec)
      for (const auto& entry : results) out.push_back(entry.endpoint());
    // A failed lookup and one without results both return an empty list, which becomes the single
    // error below.
    return out;
  };
  auto endpoints = co_await runtime::run_blocking(std::move(lookup));
  if (endpoints.empty()) co_return io_error(IoKind::InvalidInput, "could not resolve to any address");
  co_return endpoints;
}

// Tries the addresses one after another in the resolver's order and returns the first that
// connects. The list is never empty here, as resolve_fallback reports that as an error, so
// reaching the end means `last` holds a real failure.
asio::awaitable<Result<ProxyStreamPtr>> connect_fallback(const std::string& target) {
  auto endpoints = co_await resolve_fallback(target);
  if (!endpoints.ok()) co_return std::move(endpoints).error();
  auto executor = co_await asio::this_coro::executor;
  ErrorCode last;
  for (const auto& endpoint : *endpoints) {
    // A fresh socket for each address, so a failed attempt leaves no state behind for the next
    // one.
    ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return ProxyStreamPtr(std::make_unique<SocketStream>(std::move(socket)));
    last = ec;
  }
  co_return SkarnError::io(last);
}

}  // namespace

struct AnytlsInbound::Shared {
  Shared(AnytlsInboundOptions o, SSL_CTX* native) : opts(std::move(o)), context(native) {}

  // Hands out a snapshot: the caller's reference keeps that table alive even if replace_users
  // swaps in another one meanwhile, and the lock is held just for the pointer copy.
  std::shared_ptr<const AnytlsUserTable> users() const {
    std::lock_guard lock(mutex);
    return table;
  }

  // Hashes every password before taking the lock, so lookups wait only for the pointer swap.
  // Revocation comes after the swap and works on `fresh`, outside the lock.
  void replace_users(const std::vector<inbound::InboundUser>& list) {
    auto fresh = AnytlsUserTable::build(list, opts.password);
    {
      std::lock_guard lock(mutex);
      table = fresh;
    }
    log::info(kAnytlsInboundLog, "anytls inbound {}: user list updated ({} users)", opts.name, list.size());
    revoke_absent(*fresh);
  }

  // Names this listener's connections among the granted ones: granted registers under this key and
  // revoke_absent looks under it, so both must use the same value.
  inbound::ListenerKey listener_key() const { return {"anytls", opts.record.addr}; }

  // The connections of users `now` no longer admits (by the password hash
  // they presented) are closed.
  void revoke_absent(const AnytlsUserTable& now) const {
    // True means the connection stays. Name and credential must both match: if alice keeps her
    // name but gets a new password, her new hash gives another credential and her old connections
    // are closed.
    const auto closed = inbound::revoke_users(listener_key(), [&](const inbound::GrantedUser& granted) {
      // A connection's credential is its password hash; the table knows hashes.
      for (const auto& [hash, name] : now.entries())
        if (name == granted.name && inbound::GrantedUser::of(name, hash).credential == granted.credential)
          return true;
      return false;
    });
    if (closed > 0)
      log::info(kAnytlsInboundLog, "anytls inbound {}: closed {} connections of users no longer admitted", opts.name,
                closed);
  }

  // The opened connection as the dispatcher relays it: closed when its
  // user is no longer admitted.
  ProxyStreamPtr granted(ProxyStreamPtr stream, asio::any_io_executor executor, const Accepted& accepted) const {
    return std::make_unique<inbound::GrantedStream>(std::move(stream), std::move(executor), listener_key(),
                                                    inbound::GrantedUser::of(accepted.user, accepted.hash));
  }

  // Takes over a user list replaced elsewhere since the last connection.
  void follow_users() {
    if (!opts.current_users) return;
    auto now = opts.current_users();
    {
      std::lock_guard lock(mutex);
      // Compares pointers, not contents: a new list object with the same users still rebuilds the
      // table, while changing the old object in place would go unnoticed.
      if (!now || now == followed) return;
      // Set under the same lock as the comparison, so of two connections accepted at once only one
      // rebuilds the table for a given list.
      followed = now;
    }
    // Must stay outside the block above: replace_users locks the same mutex, which is not
    // recursive.
    replace_users(*now);
  }

  // The opening, all within the handshake bound: TLS, the password hash,
  // the padding, the first frames.
  asio::awaitable<Outcome> open(TlsServerStream& stream, const std::string& peer) const {
    if (auto ec = co_await stream.handshake()) {
      log::debug(kAnytlsInboundLog, "anytls inbound TLS handshake failed from {}: {}", peer, ec.message());
      co_return Outcome{};
    }
    // Doubles as the read buffer, so on a mismatch it can be returned as it is.
    PassOn hash;
    auto got = co_await read_exact(stream, asio::buffer(hash.hash));
    if (!got.ok()) {
      log::debug(kAnytlsInboundLog, "anytls inbound failed to read password hash from {}: {}", peer,
                 got.ec.message());
      co_return Outcome{};
    }
    // find returns a copy of the name, so the result stays valid after the temporary table
    // reference is gone.
    auto user = users()->find(hash.hash);
    if (!user) {
      // A scan or a client with the wrong password fails every connection
      // the same way: one line per interval.
      static log::RateLimit wrong_passwords;
      // The limiter is a function static, so all AnyTLS listeners in the process share one
      // interval.
      log::limited(wrong_passwords, "wrong password", log::Level::Warn, kAnytlsInboundLog,
                   "anytls inbound rejected connection from {}: wrong password", peer);
      if (opts.fallback) co_return Outcome{hash};
      co_return Outcome{};
    }
    // Padding sits between the hash and the first frame; unless all of it is consumed, its bytes
    // would be read as a frame header.
    const bool padded = co_await skip_preamble_padding(stream, peer);
    if (!padded) co_return Outcome{};
    auto opening = co_await read_stream_opening(stream, peer);
    if (!opening) co_return Outcome{};
    co_return Outcome{Accepted{std::move(*user), hash.hash, std::move(*opening)}};
  }

  // Relays a client without a matching user to the fallback, inside the TLS session already set
  // up: the fallback gets the decrypted bytes. The client is not wrapped by granted, as there is
  // no user to revoke.
  asio::awaitable<void> pass_on(ProxyStreamPtr client, const PassOn& hash, const std::string& peer) const {
    using namespace asio::experimental::awaitable_operators;
    // A reference is enough: the string lives in opts, and serve's `keep` holds Shared until this
    // coroutine ends.
    const std::string& target = *opts.fallback;
    auto connected = co_await connect_fallback(target);
    if (!connected.ok()) {
      log::debug(kAnytlsInboundLog, "anytls fallback: failed to connect to {} for {}: {}", target, peer,
                 connected.error().display());
      co_return;
    }
    ProxyStreamPtr site = std::move(connected).value();
    // Must come before the copying starts, so the fallback sees the client's bytes in their
    // original order.
    auto wrote = co_await write_all(*site, asio::buffer(hash.hash));
    if (!wrote.ok()) {
      log::debug(kAnytlsInboundLog, "anytls fallback: failed to write preamble for {}: {}", peer, wrote.ec.message());
      co_return;
    }
    // Waits for both directions. The copies report errors as values, and && cancels the other side
    // only on an exception, so copy_one_way itself has to cancel when one direction fails.
    auto [up, down] = co_await (copy_one_way(*client, *site) && copy_one_way(*site, *client));
    if (up.second || down.second) {
      log::debug(kAnytlsInboundLog, "anytls fallback: copy error for {}: {}", peer,
                 (up.second ? up.second : down.second).message());
      co_return;
    }
    log::debug(kAnytlsInboundLog, "anytls fallback: {} proxied to {} ({}↑ {}↓ bytes)", peer, target, up.first,
               down.first);
  }

  // The marker only says that UDP follows. The stream then carries a connect byte and the real
  // destination, read here in that order, and after them the length-prefixed packets that the
  // datagram object handles.
  asio::awaitable<void> serve_udp(ProxyStreamPtr tls, Accepted accepted, const session::SocketAddr& peer) const {
    const std::string from = peer.to_string();
    // The first PSH may already hold the connect byte, the destination or even packets behind the
    // marker address, so early_data goes into the stream and all reads below use it.
    auto stream = make_anytls_stream(std::move(tls), accepted.opening.stream_id,
                                     StreamRole{StreamRole::kServerUdp, from}, std::move(accepted.opening.early_data));
    std::array<std::uint8_t, 1> connect{};
    auto got = co_await read_exact(*stream, asio::buffer(connect));
    if (!got.ok()) {
      log::debug(kAnytlsInboundLog, "anytls inbound UoT: failed to read isConnect from {}: {}", from,
                 got.ec.message());
      co_return;
    }
    if (connect[0] != kUotConnect) {
      log::warn(kAnytlsInboundLog, "anytls inbound UoT: unexpected isConnect={} from {}", connect[0], from);
      co_return;
    }
    auto destination = co_await socks::read_socks_addr(*stream);
    if (!destination.ok()) {
      log::debug(kAnytlsInboundLog, "anytls inbound UoT: failed to read real destination from {}: {}", from,
                 destination.error().display());
      co_return;
    }
    log::debug(kAnytlsInboundLog, "anytls inbound UoT session: src={} dest={} user={}", from, *destination,
               accepted.user);
    auto s = inbound::session_skeleton(session::Type::Anytls, peer, opts.record.fw_mark);
    s.network = session::Network::Udp;
    // Copied, not moved: the datagram below needs the destination too, to stamp it on every
    // packet.
    s.destination = *destination;
    if (!accepted.user.empty()) s.inbound_user = accepted.user;
    auto datagram = make_uot_inbound_datagram(std::move(stream), *destination, peer);
    co_await opts.record.dispatcher->dispatch_datagram(std::move(s), std::move(datagram));
  }

  // `keep` is unused in the body but holds Shared in the coroutine frame. The coroutine is
  // detached and `this` is a plain pointer, so without it the object could be destroyed in
  // mid-connection.
  asio::awaitable<void> serve(std::shared_ptr<const Shared> keep, ip::tcp::socket socket,
                              session::SocketAddr peer) const {
    const std::string from = peer.to_string();
    auto stream = std::make_unique<TlsServerStream>(std::move(socket), context);
    // Armed before open, which sets no time limits of its own on the handshake and reads.
    inbound::HandshakeDeadline deadline(stream->socket(), opts.record.handshake_timeout);
    Outcome outcome = co_await open(*stream, from);
    // The paths below may run far longer than an opening is allowed to, so the deadline has to be
    // off before any of them starts.
    deadline.disarm();
    // Checked before the outcome, so an opening that finishes after the deadline has expired is
    // still dropped.
    if (deadline.expired()) {
      log::debug(kAnytlsInboundLog, "anytls inbound handshake timeout from {}", from);
      co_return;
    }
    if (auto* hash = std::get_if<PassOn>(&outcome)) {
      co_await pass_on(std::move(stream), *hash, from);
      co_return;
    }
    auto* accepted = std::get_if<Accepted>(&outcome);
    if (!accepted) co_return;
    // Wrapped before the paths split, so that revoke_absent can close UDP sessions as well as TCP
    // ones.
    ProxyStreamPtr tls = granted(std::move(stream), co_await asio::this_coro::executor, *accepted);
    if (is_uot_marker(accepted->opening.destination)) {
      co_await serve_udp(std::move(tls), std::move(*accepted), peer);
      co_return;
    }
    const auto& opening = accepted->opening;
    log::debug(kAnytlsInboundLog, "anytls inbound accepted stream_id={} dest={} from {} user={}", opening.stream_id,
               opening.destination, from, accepted->user);
    auto s = inbound::session_skeleton(session::Type::Anytls, peer, opts.record.fw_mark);
    s.destination = opening.destination;
    if (!accepted->user.empty()) s.inbound_user = accepted->user;
    // Moves early_data out of the object that `opening` refers to; the destination has been copied
    // into the session by then, and the stream id is a plain number.
    auto relay = make_anytls_stream(std::move(tls), opening.stream_id, StreamRole{StreamRole::kServer, from},
                                    std::move(accepted->opening.early_data));
    auto relaying = opts.record.dispatcher->dispatch_stream(std::move(s), std::move(relay));
    co_await std::move(relaying);
  }

  AnytlsInboundOptions opts;
  // Mutable because making a TLS stream takes a non-const context, while serve is const.
  mutable ssl::context context;
  mutable std::mutex mutex;
  // Guarded by the mutex once connections are served. The pointer is replaced and the table behind
  // it never changes, which lets find run without the lock.
  std::shared_ptr<const AnytlsUserTable> table;
  // The outside list the table was last built from.
  std::shared_ptr<const std::vector<inbound::InboundUser>> followed;
};

Result<std::shared_ptr<AnytlsInbound>> AnytlsInbound::create(AnytlsInboundOptions options) {
  auto ctx = tls::server_context(options.identity);
  // Creation stops here on an unusable identity, before any shared state exists.
  if (!ctx.ok()) return std::move(ctx).error();
  // asio owns the handle it is given: hand it a reference of its own.
  SSL_CTX_up_ref(ctx->get());
  auto shared = std::make_shared<Shared>(std::move(options), ctx->get());
  shared->opts.identity = {};  // the context holds what it needs
  shared->table = AnytlsUserTable::build(shared->opts.users, shared->opts.password);
  // Marks the current outside list as seen without building from it: the table comes from
  // opts.users, and follow_users acts once a different list object appears.
  if (shared->opts.current_users) shared->followed = shared->opts.current_users();
  return std::shared_ptr<AnytlsInbound>(new AnytlsInbound(std::move(shared)));
}

AnytlsInbound::~AnytlsInbound() {
  log::info(kAnytlsInboundLog, "AnyTLS inbound listener on {} stopped", shared_->opts.record.addr.to_string());
}

// Leaves `followed` alone, so this list stands until current_users returns an object other than
// the one last seen.
void AnytlsInbound::set_users(const std::vector<inbound::InboundUser>& users) { shared_->replace_users(users); }

asio::awaitable<Result<void>> AnytlsInbound::listen_tcp() {
  // A reload that keeps the listener: the connections of users the new
  // table no longer admits end.
  shared_->revoke_absent(*shared_->users());
  // The rule is checked here, with this listener's own line.
  inbound::AcceptLoopOptions options{shared_->opts.record.addr, true, std::string(kAnytlsInboundLog)};
  // Each connection runs where its socket was handed (a connection loop of
  // the host's, or this listener's loop): the user table is locked and the
  // TLS context only makes connections, so any thread may serve one.
  inbound::OnAccepted on_accepted = [shared = shared_](ip::tcp::socket socket, session::SocketAddr peer) {
    boost::system::error_code ec;
    // The LAN rule compares the peer with this address, so a connection whose local end cannot be
    // read is refused as well. Returning destroys the socket, which closes it.
    const auto local = socket.local_endpoint(ec);
    if (ec || !inbound::lan_rule_admits(shared->opts.record.allow_lan, peer.ip, local.address())) {
      log::warn(kAnytlsInboundLog, "anytls inbound {}: connection from {} rejected (not allowed)", shared->opts.name,
                peer);
      return;
    }
    shared->follow_users();
    // Fetched in its own statement because the socket is moved in the next one, and the order in
    // which arguments are evaluated is not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, shared->serve(shared, std::move(socket), std::move(peer)), asio::detached);
  };
  co_return co_await inbound::run_accept_loop(options, on_accepted);
}

// Opens no socket and succeeds at once: UDP arrives through listen_tcp's connections and is
// handled by serve_udp.
asio::awaitable<Result<void>> AnytlsInbound::listen_udp() { co_return ok(); }

}  // namespace skarn::proxy::anytls

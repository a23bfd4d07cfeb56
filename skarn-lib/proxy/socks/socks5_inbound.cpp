#include "skarn-lib/proxy/socks/socks5_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "skarn-lib/proxy/inbound/accept_loop.h"
#include "skarn-lib/proxy/inbound/accepting_inbound.h"
#include "skarn-lib/proxy/inbound/granted_stream.h"
#include "skarn-lib/proxy/inbound/socket_options.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socks/socks5_client.h"
#include "skarn-lib/proxy/socks/socks5_udp_codec.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::socks {

namespace ip = boost::asio::ip;
using proxy::inbound::AuthenticatorPtr;
using proxy::inbound::SessionSinkPtr;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kLog = "skarn::proxy::socks";

namespace {

SkarnError failure(std::string text) { return io_error(IoKind::Other, std::move(text)); }

SkarnError io_failure(const IoResult& r) {
  if (r.ec == asio::error::eof) return io_error(IoKind::UnexpectedEof, "unexpected end of file");
  return SkarnError::io(r.ec);
}

// Credentials as text; invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size() && !(len == 2 && c < 0xC2);
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The datagram side of one association: client packets in, replies out.
class InboundUdp final : public proxy::inbound::InboundDatagram {
 public:
  InboundUdp(ip::udp::socket socket, ip::address client_ip)
      : socket_(std::move(socket)), client_ip_(client_ip), buffer_(Socks5UdpCodec::kReceiveBuffer) {}

  std::string debug_string() const { return "InboundUdp"; }

  asio::awaitable<std::optional<session::UdpPacket>> recv() override {
    while (!closed_) {
      ip::udp::endpoint sender;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer_), sender,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec || closed_) break;
      // Only the client that opened the association may use it (any port).
      if (session::canonical_ip(sender.address()) != client_ip_) continue;
      auto item = Socks5UdpCodec::decode_packet({buffer_.data(), n});
      if (!item.ok()) break;
      if (!item->has_value()) continue;
      session::UdpPacket packet;
      packet.data = std::move((*item)->payload);
      packet.src_addr = session::SocketAddr(session::canonical_ip(sender.address()), sender.port());
      packet.dst_addr = std::move((*item)->addr);
      co_return packet;
    }
    co_return std::nullopt;
  }

  asio::awaitable<ErrorCode> send(session::UdpPacket packet) override {
    const auto* to = packet.dst_addr.ip();
    if (!to) co_return make_error_code(boost::system::errc::invalid_argument);
    out_.clear();
    Socks5UdpCodec::encode(packet.data, packet.src_addr, out_);
    ip::udp::endpoint ep = to->udp();
    if (socket_.local_endpoint().protocol() == ip::udp::v6() && ep.address().is_v4())
      ep = {ip::make_address_v6(ip::v4_mapped, ep.address().to_v4()), ep.port()};
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(out_), ep, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // The close signal: the next (or pending) recv reports the end.
  void close() {
    closed_ = true;
    ErrorCode ec;
    socket_.cancel(ec);
  }

 private:
  ip::udp::socket socket_;
  ip::address client_ip_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> out_;
  std::atomic<bool> closed_{false};
};

bool contains(const std::vector<std::uint8_t>& v, std::uint8_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

asio::awaitable<Result<void>> refuse_method(SocketStream& stream, const char* text) {
  static const std::array<std::uint8_t, 2> kNone{0x05, 0xFF};
  co_await write_all(stream, asio::buffer(kNone));
  co_await stream.shutdown();
  co_return failure(text);
}

// Step 3: the RFC 1929 sub-negotiation. Answers the user let in with the
// digest of the password it gave.
struct LoggedIn {
  std::string user;
  utils::Sha256Digest password;
};
asio::awaitable<Result<LoggedIn>> authenticate(SocketStream& stream, const proxy::inbound::Authenticator& auth) {
  std::array<std::uint8_t, 256> buf{};
  auto r = co_await read_exact(stream, asio::buffer(buf.data(), 2));
  if (!r.ok()) co_return io_failure(r);
  const std::size_t ulen = buf[1];
  r = co_await read_exact(stream, asio::buffer(buf.data(), ulen));
  if (!r.ok()) co_return io_failure(r);
  const std::string user = lossy_utf8({buf.data(), ulen});
  r = co_await read_exact(stream, asio::buffer(buf.data(), 1));
  if (!r.ok()) co_return io_failure(r);
  const std::size_t plen = buf[0];
  r = co_await read_exact(stream, asio::buffer(buf.data(), plen));
  if (!r.ok()) co_return io_failure(r);
  std::string password = lossy_utf8({buf.data(), plen});
  std::fill(buf.begin(), buf.end(), 0);
  LoggedIn logged_in{user, utils::sha256(password)};
  std::fill(password.begin(), password.end(), '\0');
  const bool accepted = auth.authenticate_digest(user, logged_in.password);
  const std::array<std::uint8_t, 2> reply{0x01, accepted ? std::uint8_t{0x00} : std::uint8_t{0x01}};
  r = co_await write_all(stream, asio::buffer(reply));
  if (!accepted) {
    co_await stream.shutdown();
    co_return failure("auth failure");
  }
  if (!r.ok()) co_return io_failure(r);
  co_return logged_in;
}

std::vector<std::uint8_t> success_reply(const session::SocksAddr& bound) {
  std::vector<std::uint8_t> reply{0x05, 0x00, 0x00};
  write_socks_addr(bound, reply);
  return reply;
}

asio::awaitable<Result<void>> udp_associate(ProxyStreamPtr stream, session::Session session,
                                            SessionSinkPtr dispatcher, const ip::address& local_ip) {
  auto ex = co_await asio::this_coro::executor;
  ip::udp::socket socket(ex);
  ErrorCode ec;
  socket.open(local_ip.is_v6() ? ip::udp::v6() : ip::udp::v4(), ec);
  if (!ec) socket.bind({local_ip, 0}, ec);
  if (ec) co_return SkarnError::io(ec);
  const session::SocketAddr udp_addr(socket.local_endpoint());
  log::trace(kLog, "Got a UDP_ASSOCIATE request from {}, UDP assigned at {}", session.source, udp_addr);

  auto udp = std::make_shared<InboundUdp>(std::move(socket), session.source.ip);
  session::Session udp_session = session;
  udp_session.network = session::Network::Udp;
  udp_session.kind = session::Type::Socks5;

  auto reply = success_reply(udp_addr);
  auto w = co_await write_all(*stream, asio::buffer(reply));
  if (!w.ok()) co_return io_failure(w);

  // The control connection: any byte or its end closes the association.
  auto control = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 1> byte{};
    auto r = co_await stream->read_some(asio::buffer(byte));
    if (r.ok() || r.ec == asio::error::eof)
      log::trace(kLog, "UDP association finished, closing");
    else
      log::warn(kLog, "SOCKS client closed connection: {}", r.ec.message());
    udp->close();
  };
  proxy::inbound::InboundDatagramPtr datagram = udp;
  co_await (control() && dispatcher->dispatch_datagram(std::move(udp_session), std::move(datagram)));
  co_return Result<void>{};
}

// What a client asked for once its handshake is done.
struct Socks5Request {
  std::uint8_t command = 0;
  session::SocksAddr destination;
  session::SocketAddr local;  // the connection's own address, canonical
  std::optional<LoggedIn> user;  // when the listener asks for a login
};

// The greeting, the login and the request, within `handshake_timeout`; a
// CONNECT is answered here. A coroutine of its own, so that its frame (the
// buffers and results of every step) is gone before the relay runs.
asio::awaitable<Result<Socks5Request>> read_socks5_request(SocketStream& stream, const session::SocketAddr& source,
                                                           const proxy::inbound::Authenticator* authenticator,
                                                           std::chrono::milliseconds handshake_timeout, bool udp) {
  proxy::inbound::HandshakeDeadline deadline(stream.socket(), handshake_timeout);
  std::array<std::uint8_t, 3> head{};
  auto r = co_await read_exact(stream, asio::buffer(head.data(), 2));
  if (!r.ok()) co_return io_failure(r);
  if (head[0] != 0x05) co_return failure("unsupported SOCKS version");
  if (head[1] == 0) co_return failure("malformed SOCKS data");
  std::vector<std::uint8_t> methods(head[1]);
  r = co_await read_exact(stream, asio::buffer(methods));
  if (!r.ok()) co_return io_failure(r);

  std::optional<LoggedIn> logged_in;
  if (authenticator && authenticator->enabled()) {
    if (!contains(methods, 0x02)) {
      auto refused = co_await refuse_method(stream, "auth required");
      co_return std::move(refused).error();
    }
    static const std::array<std::uint8_t, 2> kUserPass{0x05, 0x02};
    r = co_await write_all(stream, asio::buffer(kUserPass));
    if (!r.ok()) co_return io_failure(r);
    auto authed = co_await authenticate(stream, *authenticator);
    if (!authed.ok()) co_return std::move(authed).error();
    logged_in = std::move(authed).value();
  } else {
    if (!contains(methods, 0x00)) {
      auto refused = co_await refuse_method(stream, "auth failure");
      co_return std::move(refused).error();
    }
    static const std::array<std::uint8_t, 2> kNoAuth{0x05, 0x00};
    r = co_await write_all(stream, asio::buffer(kNoAuth));
    if (!r.ok()) co_return io_failure(r);
  }

  r = co_await read_exact(stream, asio::buffer(head.data(), 3));
  if (!r.ok()) co_return io_failure(r);
  if (head[0] != 0x05) co_return failure("unsupported SOCKS version");
  auto destination = co_await read_socks_addr(stream);
  if (!destination.ok()) co_return std::move(destination).error();

  ErrorCode ec;
  const auto local = stream.socket().local_endpoint(ec);
  if (ec) co_return SkarnError::io(ec);
  Socks5Request request{head[1], std::move(destination).value(), session::SocketAddr(local).canonical(),
                        std::move(logged_in)};

  switch (request.command) {
    case kCmdConnect: {
      log::trace(kLog, "Got a CONNECT request from {}", source);
      auto reply = success_reply(request.local);
      r = co_await write_all(stream, asio::buffer(reply));
      if (!r.ok()) co_return io_failure(r);
      co_return request;
    }
    case kCmdUdpAssociate:
      if (udp) co_return request;
      [[fallthrough]];
    default: {
      static const std::array<std::uint8_t, 10> kUnsupported{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
      co_await write_all(stream, asio::buffer(kUnsupported));
      co_return failure("unsupported SOCKS command");
    }
  }
}

}  // namespace

// The frame of this coroutine stays for as long as the relay runs: the
// steps are awaited through named locals, so no temporary copy of the
// session sits in it beside the parameter.
asio::awaitable<Result<void>> handle_socks5_stream(std::unique_ptr<SocketStream> stream, session::Session session,
                                                   SessionSinkPtr dispatcher, AuthenticatorPtr authenticator,
                                                   std::chrono::milliseconds handshake_timeout, bool udp,
                                                   std::optional<session::SocketAddr> listener) {
  auto handshake = read_socks5_request(*stream, session.source, authenticator.get(), handshake_timeout, udp);
  auto request = co_await std::move(handshake);
  if (!request.ok()) co_return std::move(request).error();
  // A logged-in user's relay or association ends when the user loses access.
  ProxyStreamPtr relayed = std::move(stream);
  if (request->user && listener) {
    const auto executor = co_await asio::this_coro::executor;
    relayed = std::make_unique<proxy::inbound::GrantedStream>(
        std::move(relayed), executor, proxy::inbound::proxy_listener_key(*listener),
        proxy::inbound::GrantedUser{request->user->user, request->user->password});
  }
  if (request->command == kCmdUdpAssociate) {
    auto associating = udp_associate(std::move(relayed), std::move(session), std::move(dispatcher), request->local.ip);
    co_return co_await std::move(associating);
  }
  session.destination = std::move(request->destination);
  auto relaying = dispatcher->dispatch_stream(std::move(session), std::move(relayed));
  co_await std::move(relaying);
  co_return Result<void>{};
}

SocksInbound::SocksInbound(proxy::inbound::InboundRecord record)
    : AcceptingInbound(std::move(record), {.log_target = kLog, .name = "SOCKS5"}) {}

namespace {

asio::awaitable<void> serve_socks5_connection(ip::tcp::socket socket, session::SocketAddr peer,
                                              std::shared_ptr<const proxy::inbound::InboundRecord> record) {
  auto session = proxy::inbound::session_skeleton(session::Type::Socks5, peer, record->fw_mark);
  auto handling = handle_socks5_stream(std::make_unique<SocketStream>(std::move(socket)), std::move(session),
                                       record->dispatcher, record->authenticator, record->handshake_timeout, record->udp,
                                       record->addr);
  (void)co_await std::move(handling);
}

}  // namespace

asio::awaitable<void> SocksInbound::serve(ip::tcp::socket socket, session::SocketAddr peer,
                                          proxy::inbound::CurrentRecordPtr listener) const {
  return serve_socks5_connection(std::move(socket), std::move(peer), listener->get());
}

}  // namespace skarn::proxy::socks

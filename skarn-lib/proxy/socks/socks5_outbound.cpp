/*
 * Opens outbound SOCKS5 sessions through a configured server and returns them as a chained stream
 * or datagram. Both connect paths go through open(), which dials the server and runs the client
 * handshake with the requested command. The stream path then hands over the dialed stream itself,
 * while the datagram path turns the address in the server's reply into a relay endpoint and
 * creates a UDP socket for it. That socket and the control stream move together into a
 * Socks5Datagram, which adds the SOCKS5 UDP header on send and strips it on receive.
 */
#include "skarn-lib/proxy/socks/socks5_outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <vector>

#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socks/socks5_client.h"
#include "skarn-lib/proxy/socks/socks5_udp_codec.h"

namespace skarn::proxy::socks {

namespace ip = boost::asio::ip;
constexpr const char* kLog = "skarn::proxy::socks";

namespace {

// The association's local socket framed with the SOCKS5 datagram header.
// Holds the control connection open for the association's whole life.
class Socks5Datagram final : public ProxyDatagram {
 public:
  Socks5Datagram(ip::udp::socket socket, ip::udp::endpoint relay, ProxyStreamPtr control)
      : socket_(std::move(socket)), relay_(relay), control_(std::move(control)),
        buffer_(Socks5UdpCodec::kReceiveBuffer) {}

  ~Socks5Datagram() override {
    log::trace(kLog, "UDP relay to {} closed, closing socket", session::SocketAddr(relay_));
  }

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer out, session::SocksAddr& from) override {
    for (;;) {
      ip::udp::endpoint sender;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer_), sender,
                                                         asio::as_tuple(asio::use_awaitable));
      // A socket error ends the wait, including the abort that cancel() or close() causes in a
      // pending receive.
      if (ec) co_return IoResult{ec, 0};
      // Just the n bytes received are decoded; the rest of buffer_ may still hold the tail of a
      // longer, earlier datagram.
      auto item = Socks5UdpCodec::decode_packet({buffer_.data(), n});
      if (!item.ok() || !item->has_value()) {
        // One bad datagram from the relay costs that datagram only.
        if (!item.ok()) log::error(kLog, "failed to decode UDP packet from remote");
        continue;
      }
      auto& packet = **item;
      from = packet.addr;
      // A payload larger than the caller's buffer is cut: 1500 bytes into a 1200-byte buffer
      // return 1200, and the remaining 300 are dropped.
      const std::size_t copied = std::min(out.size(), packet.payload.size());
      std::memcpy(out.data(), packet.payload.data(), copied);
      // The error_code overload of local_endpoint keeps a failed lookup from throwing out of a log
      // statement.
      log::trace(kLog, "received UDP packet from {} to {}", from, session::SocketAddr(socket_.local_endpoint(ec)));
      co_return IoResult{{}, copied};
    }
  }

  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    log::trace(kLog, "sending UDP packet to {}, item dst: {}", session::SocketAddr(relay_), to);
    // encode() appends, so without this clear the previous datagram would be sent again in front
    // of the new one. The buffer is shared by all sends, so one must finish before the next
    // begins.
    out_.clear();
    Socks5UdpCodec::encode({static_cast<const std::uint8_t*>(payload.data()), payload.size()}, to, out_);
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(out_), relay_, asio::as_tuple(asio::use_awaitable));
    // Reports the caller's bytes, not the header: 4 bytes to an IPv4 destination put 14 on the
    // wire (3 + 7 + 4) but return 4.
    co_return IoResult{ec, ec ? 0 : payload.size()};
  }

  asio::awaitable<ErrorCode> close() override {
    ErrorCode ec;
    // The UDP socket goes first, which aborts a pending receive, and the control stream after it.
    // The reset lets a second close() skip the shutdown.
    socket_.close(ec);
    if (control_) co_await control_->shutdown();
    control_.reset();
    co_return ErrorCode{};
  }

  void cancel() override {
    ErrorCode ec;
    // Aborts pending operations but leaves the socket and the control stream open.
    socket_.cancel(ec);
  }

 private:
  ip::udp::socket socket_;
  // The target of send_to whatever its destination argument; that destination travels inside the
  // header.
  ip::udp::endpoint relay_;
  // A SOCKS5 server ends the association when this TCP connection closes, so it is kept although
  // no data is read from it here.
  ProxyStreamPtr control_;
  // Sized once in the constructor and never resized, since its size is the limit for a receive.
  // 65536 exceeds what a 16-bit UDP length can describe.
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> out_;
};

// The server's own address, for a relay that answered with the unspecified
// one: the literal itself, or the resolver's first answer.
asio::awaitable<Result<ip::address>> resolve_server(dns::DnsResolverPtr resolver, const std::string& server) {
  ErrorCode ec;
  auto literal = ip::make_address(server, ec);
  if (!ec) co_return literal;
  if (!resolver) co_return io_error(IoKind::Other, "no address for " + server);
  std::string name = server;
  auto answer = co_await resolver->resolve(std::move(name), false);
  if (!answer.ok()) co_return std::move(answer).error();
  // A lookup can succeed and still hold no address; that case gets an error of its own.
  if (!answer->has_value()) co_return io_error(IoKind::Other, "no address for " + server);
  co_return **answer;
}

}  // namespace

// The base class is initialized before opts_, so server_endpoint_of reads the options before they
// are moved away.
Socks5Handler::Socks5Handler(HandlerOptions options)
    : ServerOutboundHandler(server_endpoint_of(OutboundType::Socks5, options), kLog), opts_(std::move(options)) {}

AnyOutboundHandler Socks5Handler::create(HandlerOptions options) {
  return std::make_shared<Socks5Handler>(std::move(options));
}

asio::awaitable<nlohmann::json> Socks5Handler::as_map() {
  nlohmann::json m = server_view();
  if (opts_.user) m["username"] = *opts_.user;
  co_return m;
}

asio::awaitable<Result<Socks5Handler::Opened>> Socks5Handler::open(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector,
    std::uint8_t command) {
  auto dialed = co_await dial(session, std::move(resolver), std::move(connector));
  if (!dialed.ok()) co_return std::move(dialed).error();
  // The handshake only borrows the stream. dialed still owns it, so a refusal releases it on
  // return.
  auto bound = co_await socks5_client_handshake(*dialed->stream, session.destination, command, opts_.user,
                                                opts_.password);
  if (!bound.ok()) co_return std::move(bound).error();
  co_return Opened{std::move(dialed).value(), std::move(bound).value()};
}

asio::awaitable<Result<ChainedStreamPtr>> Socks5Handler::connect_stream_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  auto opened = co_await open(session, std::move(resolver), std::move(connector), kCmdConnect);
  if (!opened.ok()) co_return std::move(opened).error();
  co_return make_chained(std::move(opened->server.stream), name(), std::move(opened->server.chain));
}

asio::awaitable<Result<ChainedDatagramPtr>> Socks5Handler::connect_datagram_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  // open() consumes the resolver it is given, and the unspecified-address branch below may need
  // one as well, hence the copy.
  auto open_resolver = resolver;
  auto opened = co_await open(session, std::move(open_resolver), std::move(connector), kCmdUdpAssociate);
  if (!opened.ok()) co_return std::move(opened).error();
  auto& bound = opened->bound;
  auto bound_ip = bound.try_to_ip();
  // A bound address given as a domain is refused, not resolved.
  if (!bound_ip) co_return io_error(IoKind::Other, "missing IP in bind address");
  ip::udp::endpoint relay;
  if (!bound_ip->is_unspecified()) {
    relay = {*bound_ip, bound.port()};
    log::trace(kLog, "using server returned bind addr {}", session::SocketAddr(relay));
  } else {
    log::trace(kLog, "bind address is unspecified, resolving server address");
    auto server_ip = co_await resolve_server(std::move(resolver), opts_.server);
    if (!server_ip.ok())
      co_return io_error(IoKind::Other, "no bind addr returned from server and failed to resolve server address");
    relay = {*server_ip, bound.port()};
  }
  auto iface = session.iface;
  auto created = co_await net::new_udp_socket_async(std::nullopt, std::move(iface), relay.address());
  if (!created.ok()) co_return std::move(created).error();
  ip::udp::socket socket = std::move(created).value();
  co_return make_chained(std::make_unique<Socks5Datagram>(std::move(socket), relay, std::move(opened->server.stream)),
                         name(), std::move(opened->server.chain));
}

}  // namespace skarn::proxy::socks

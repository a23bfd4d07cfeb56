/*
 * Forwards what arrives on one listen address to one fixed target, handing TCP connections and UDP
 * datagrams to the record's dispatcher. The record is shared as const, and both listen coroutines
 * take their own reference to it, as does each spawned relay. TCP runs an accept loop that starts
 * a detached coroutine per connection, while UDP binds a single socket and wraps it as one
 * datagram session that serves all senders until the dispatcher returns.
 */
#include "skarn-lib/proxy/tunnel/tunnel_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "skarn-lib/proxy/inbound/accept_loop.h"
#include "skarn-lib/proxy/inbound/socket_options.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::tunnel {

namespace ip = boost::asio::ip;
constexpr const char* kLog = "skarn::proxy::tunnel";

namespace {

// The match is exact and case-sensitive: "TCP" in the list would not start the TCP listener.
bool lists(const std::vector<std::string>& network, const char* name) {
  return std::find(network.begin(), network.end(), name) != network.end();
}

// One accepted connection to the fixed target. Its frame holds the record,
// and with it the dispatcher, for as long as the connection lasts: a reload
// retires the listener and its dispatcher while the connection goes on.
asio::awaitable<void> relay(std::shared_ptr<const TunnelRecord> record, session::Session session,
                            ip::tcp::socket socket) {
  auto dispatching = record->dispatcher->dispatch_stream(std::move(session),
                                                         std::make_unique<SocketStream>(std::move(socket)));
  co_await std::move(dispatching);
}

// The tunnel's UDP socket as the datagram side of its one UDP session.
class UdpSession final : public proxy::inbound::InboundDatagram {
 public:
  // 65535 less 20 bytes of IP header and 8 of UDP header, so an IPv4 datagram is not cut short on
  // receive.
  static constexpr std::size_t kBuffer = 65507;  // the largest IPv4 UDP payload

  UdpSession(ip::udp::socket socket, session::SocksAddr target, bool allow_lan)
      : socket_(std::move(socket)), target_(std::move(target)), allow_lan_(allow_lan), buffer_(kBuffer) {
    ErrorCode ec;
    // Both this address and the sender's pass through canonical_ip, so that admitted() compares
    // them in the same form. A socket bound to the wildcard address yields the unspecified address
    // here, which leaves loopback as the way in when allow_lan_ is off.
    local_ip_ = session::canonical_ip(socket_.local_endpoint(ec).address());
  }

  std::string debug_string() const { return "UdpSession"; }

  // Waits until a datagram from an admitted sender arrives. All calls receive into the one
  // buffer_, so two of them must not overlap; the payload is copied out before the packet is
  // returned.
  asio::awaitable<std::optional<session::UdpPacket>> recv() override {
    for (;;) {
      ip::udp::endpoint sender;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer_), sender,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      // Other socket errors give nullopt instead of a packet, and as one object serves all
      // senders, this concerns them all.
      if (ec) co_return std::nullopt;
      const auto source = session::canonical_ip(sender.address());
      if (!admitted(source)) {
        log::warn(kLog, "Connection from {} is not allowed", session::SocketAddr(source, sender.port()));
        // A refused sender costs just its own datagram: the loop goes on, so it cannot end the
        // session for the others.
        continue;
      }
      session::UdpPacket packet;
      packet.data.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
      packet.src_addr = session::SocketAddr(source, sender.port());
      packet.dst_addr = target_;
      co_return packet;
    }
  }

  asio::awaitable<ErrorCode> send(session::UdpPacket packet) override {
    // Replies need a literal IP address. A domain is refused with invalid_argument, as no name is
    // resolved here.
    const auto* to = packet.dst_addr.ip();
    if (!to) {
      log::warn(kLog, "UdpPacket dst_src MUSTBE IpAddr instead of Domain");
      co_return make_error_code(boost::system::errc::invalid_argument);
    }
    ip::udp::endpoint ep = to->udp();
    if (socket_.local_endpoint().protocol() == ip::udp::v6() && ep.address().is_v4())
      ep = {ip::make_address_v6(ip::v4_mapped, ep.address().to_v4()), ep.port()};
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(packet.data), ep, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  // Without allow-LAN only this machine may use the tunnel: a loopback
  // source, or the address the socket is bound to.
  bool admitted(const ip::address& source) const {
    return allow_lan_ || source.is_loopback() || source == local_ip_;
  }

  ip::udp::socket socket_;
  session::SocksAddr target_;
  bool allow_lan_;
  ip::address local_ip_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

TunnelInbound::TunnelInbound(TunnelRecord record) : record_(std::make_shared<const TunnelRecord>(std::move(record))) {}

TunnelInbound::~TunnelInbound() { log::info(kLog, "Tunnel inbound listener on {} stopped", record_->addr); }

asio::awaitable<Result<void>> TunnelInbound::listen_tcp() {
  // The body first runs when the coroutine is awaited or spawned, so the inbound must live until
  // then. After this copy the frame no longer needs the object.
  auto record = record_;
  if (!lists(record->network, "tcp")) co_return Result<void>{};
  log::info(kLog, "[Tunnel-TCP] listening on {}, remote: {}", record->addr, record->target);
  const proxy::inbound::AcceptLoopOptions options{record->addr, record->allow_lan, kLog};
  const proxy::inbound::OnAccepted on_accepted = [record](ip::tcp::socket socket, session::SocketAddr peer) {
        // Taken before the socket is moved from: arguments of one call have no fixed order of
        // evaluation, so asking the socket inside co_spawn could come after the move.
        auto ex = socket.get_executor();
        auto s = session::Session{};
        s.network = session::Network::Tcp;
        s.kind = session::Type::Tunnel;
        s.source = peer;
        s.destination = record->target;
        s.packet_mark = record->fw_mark;
        asio::co_spawn(ex, relay(record, std::move(s), std::move(socket)), asio::detached);
  };
  co_return co_await proxy::inbound::run_accept_loop(options, on_accepted);
}

asio::awaitable<Result<void>> TunnelInbound::listen_udp() {
  auto record = record_;
  if (!lists(record->network, "udp")) co_return Result<void>{};
  log::info(kLog, "[Tunnel-UDP] listening on {}, remote: {}", record->addr, record->target);
  ip::udp::socket socket(co_await asio::this_coro::executor);
  ErrorCode ec;
  const auto ep = record->addr.udp();
  socket.open(ep.protocol(), ec);
  // Bind runs only if open succeeded, so ec keeps the first failure, which goes back as a result
  // and not as an exception.
  if (!ec) socket.bind(ep, ec);
  if (ec) co_return SkarnError::io(ec);
  // No source is set, since this session can cover many senders; recv() puts the sender into each
  // packet. The record's fw_mark is not copied either, unlike for TCP.
  session::Session s;
  s.network = session::Network::Udp;
  s.kind = session::Type::Tunnel;
  s.destination = record->target;
  proxy::inbound::InboundDatagramPtr datagram =
      std::make_shared<UdpSession>(std::move(socket), record->target, record->allow_lan);
  auto dispatcher = record->dispatcher;
  co_await dispatcher->dispatch_datagram(std::move(s), std::move(datagram));
  co_return Result<void>{};
}

}  // namespace skarn::proxy::tunnel

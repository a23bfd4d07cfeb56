/*
 * Opens QUIC connections to a ShadowQUIC server and checks through JLS that the server knows the
 * password. The maker prepares a UDP socket and a client; connect() resolves the server, builds
 * the TLS and transport settings, and then either resumes with a stored ticket or waits for a full
 * handshake. The resulting connection opens streams and UDP associations. Client and connections
 * share one ticket slot: a connection puts new tickets in, the next connect() takes the ticket
 * out. After a full handshake the JLS result is checked before the connection is returned, on the
 * early path by a detached coroutine while it is already in use.
 */
#include "skarn-lib/proxy/shadowquic/shadowquic_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/quic/quic_connection.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_udp.h"
#include "skarn-lib/proxy/transport/tls13/client_engine.h"
#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::shadowquic {

namespace {

std::string shadowquic_congestion_text(const std::optional<CongestionControl>& kind) {
  if (!kind) return "None";
  // Indexed by the variant's position, so the names must keep the order of CongestionControl. The
  // fourth only holds its place, because Brutal returns earlier with its settings.
  static constexpr const char* kNames[] = {"Bbr", "Cubic", "NewReno", "Brutal", "Bbr3"};
  if (const auto* brutal = std::get_if<BrutalSettings>(&*kind))
    return fmt::format("Some(Brutal {{ bandwidth: {}, min_window: {}, cwnd_gain: {}, min_ack_rate: {}, "
                       "min_sample_count: {}, ack_compensate: {} }})",
                       brutal->bandwidth, brutal->min_window, brutal->cwnd_gain, brutal->min_ack_rate,
                       brutal->min_sample_count, brutal->ack_compensate);
  return fmt::format("Some({})", kNames[kind->index()]);
}

// The {:?} format quotes and escapes the text, so an empty string prints as Some("") and stays
// distinct from None.
std::string shadowquic_optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

// The range formatter quotes each element: two entries a and b print as Some(["a", "b"]).
std::string shadowquic_optional_text(const std::optional<std::vector<std::string>>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

constexpr std::string_view kShadowQuicClientLog = "skarn_lib::proxy::shadowquic";
// What the client allows the server, as the protocol's own client does.
constexpr uint64_t kShadowQuicStreams = 500;

quic::QuicTransportSettings shadowquic_transport(const ShadowQuicClientSettings& s) {
  quic::QuicTransportSettings t;
  // The transport offers BBR, CUBIC and NewReno; BBRv3 runs as BBR, and
  // Brutal (a fixed sending rate) is not offered, so it runs as CUBIC.
  if (s.congestion_control) {
    // The cases are positions in the variant: 0 and 4 are Bbr and Bbr3, 2 is NewReno, while 1
    // (Cubic) and 3 (BrutalSettings) reach the default. Reordering the variant's alternatives
    // would silently change this mapping.
    switch (s.congestion_control->index()) {
      case 0:
      case 4: t.congestion = quic::QuicCongestion::Bbr; break;
      case 2: t.congestion = quic::QuicCongestion::Reno; break;
      default: t.congestion = quic::QuicCongestion::Cubic; break;
    }
  } else {
    // The default when the profile names no congestion control.
    t.congestion = quic::QuicCongestion::Bbr;
  }
  // The setting counts milliseconds, so 5000 means five seconds.
  t.keep_alive = std::chrono::milliseconds(s.keep_alive_interval);
  t.mtu_discovery = s.mtu_discovery;
  t.datagrams = true;
  t.max_streams_bidi = kShadowQuicStreams;
  t.max_streams_uni = kShadowQuicStreams;
  return t;
}

// The newest session ticket from the server, shared by a client and its
// connections: the next connection resumes with it (and sends 0-RTT).
struct ShadowQuicTicketSlot {
  // Holds one ticket at most; a newer one overwrites it. The slot has no lock, so the client and
  // its connections must not touch it concurrently.
  std::optional<transport::tls13::SessionTicket> ticket;
};

// A UDP association as the engine's datagram: packets to destinations,
// replies with the sources the server names.
class ShadowQuicAssociation final : public ProxyDatagram {
 public:
  explicit ShadowQuicAssociation(std::shared_ptr<ShadowQuicUdpSession> session) : session_(std::move(session)) {}
  // Dropping the datagram ends the association, even if other holders still share the session.
  ~ShadowQuicAssociation() override { session_->close(); }

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override {
    co_return co_await session_->receive(buffer, from);
  }
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    // The span only views the caller's payload, which must stay in place until the send completes.
    co_return co_await session_->send(
        std::span<const uint8_t>(static_cast<const uint8_t*>(payload.data()), payload.size()), to);
  }
  void cancel() override { session_->cancel(); }

 private:
  std::shared_ptr<ShadowQuicUdpSession> session_;
};

class EngineShadowQuicConnection final : public ShadowQuicConnection {
 public:
  EngineShadowQuicConnection(std::shared_ptr<quic::QuicConnection> quic,
                             std::shared_ptr<transport::tls13::ClientEngine> engine,
                             std::shared_ptr<ShadowQuicTicketSlot> tickets)
      : quic_(std::move(quic)),
        engine_(std::move(engine)),
        tickets_(std::move(tickets)),
        router_(std::make_shared<ShadowQuicUdpRouter>(quic_)) {}
  // Destroying this object closes the QUIC connection with application code 0, so whoever uses its
  // streams must keep it alive.
  ~EngineShadowQuicConnection() override { quic_->close(0, ""); }

  std::optional<std::string> close_reason() const override { return quic_->close_reason(); }
  bool accepts_streams() const override { return quic_->accepts_streams(); }
  void close(uint64_t app_error_code, std::string_view reason) override { quic_->close(app_error_code, reason); }
  asio::awaitable<void> wait_closed() override { co_await quic_->wait_closed(); }

  asio::awaitable<Result<ProxyStreamPtr>> open_bi() override {
    // Tickets are collected here and in associate() only, so one that arrives after a connection's
    // last request is not passed on to the next connection.
    keep_ticket();
    auto opened = co_await quic_->open_stream();
    if (!opened) co_return std::move(opened).error();
    co_return ProxyStreamPtr(std::move(opened).value());
  }

  // Nothing here waits or reports failure: the router makes the session over `stream` at once, and
  // later errors show up in the datagram's own sends and receives.
  asio::awaitable<Result<ProxyDatagramPtr>> associate(ProxyStreamPtr stream, bool over_stream) override {
    keep_ticket();
    co_return ProxyDatagramPtr(std::make_unique<ShadowQuicAssociation>(router_->open(std::move(stream), over_stream)));
  }

 private:
  // Tickets come after the handshake; the next request picks them up.
  void keep_ticket() {
    // When the engine has no new ticket, the one already in the slot stays.
    if (auto ticket = engine_->take_ticket()) tickets_->ticket = std::move(ticket);
  }

  // Must be declared before router_: members are initialised in declaration order, and the router
  // is built from this member because the constructor's parameter has been moved from by then.
  std::shared_ptr<quic::QuicConnection> quic_;
  std::shared_ptr<transport::tls13::ClientEngine> engine_;
  std::shared_ptr<ShadowQuicTicketSlot> tickets_;
  std::shared_ptr<ShadowQuicUdpRouter> router_;
};

SkarnError shadowquic_not_authenticated() {
  return io_error(IoKind::Other, "JLS authentication failed: the server did not prove the password");
}

// A 0-RTT connection is used before its ServerHello is seen: a server that
// then fails the JLS check is left with application error 0, and the
// handler replaces the closed connection.
asio::awaitable<void> shadowquic_check_early(std::shared_ptr<quic::QuicConnection> quic,
                                             std::shared_ptr<transport::tls13::ClientEngine> engine) {
  // Both pointers are parameters by value, so the detached coroutine keeps the connection and
  // engine alive until the handshake ends.
  auto done = co_await quic->wait_handshake();
  // A failed handshake leaves nothing to judge. After a successful one, a missing JLS result
  // counts as a failure.
  if (done && !engine->jls_verified().value_or(false)) {
    log::warn(kShadowQuicClientLog, "{}", shadowquic_not_authenticated().display());
    quic->close(0, "");
  }
}

class EngineShadowQuicClient final : public ShadowQuicClient {
 public:
  EngineShadowQuicClient(asio::ip::udp::socket socket, ShadowQuicClientSettings settings)
      : socket_(std::move(socket)), settings_(std::move(settings)) {}

  asio::awaitable<Result<std::shared_ptr<ShadowQuicConnection>>> connect() override {
    // The address is parsed and resolved first, so a bad one fails without using up the socket or
    // a ticket.
    auto parsed = session::SocksAddr::from_str(settings_.addr);
    if (!parsed) co_return std::move(parsed).error();
    auto executor = co_await asio::this_coro::executor;
    auto remote = co_await resolve(*parsed);
    if (!remote) co_return std::move(remote).error();
    // The first connection takes the client's socket, later ones a new one
    // with the same options: a connection owns its socket. A server name
    // that resolved to the other family than the socket was made for gets
    // one of its family too.
    ErrorCode local_ec;
    // For example, a socket made for IPv4 is closed when the name resolves to an IPv6 address, and
    // the next step makes a matching one. The error-code overloads keep a failure here from
    // throwing.
    if (socket_.is_open() && socket_.local_endpoint(local_ec).protocol() != remote->protocol()) socket_.close(local_ec);
    if (!socket_.is_open()) {
      auto made = co_await net::new_udp_socket(std::nullopt, settings_.outbound_interface, remote->address());
      if (!made) co_return std::move(made).error();
      socket_ = std::move(made).value();
    }
    quic::PacketSocketPtr socket = std::make_shared<quic::UdpPacketSocket>(std::move(socket_));
    // Leaves a closed socket behind, which is how the next connect() knows that it must make its
    // own.
    socket_ = asio::ip::udp::socket(executor);

    // Inside the braces `tls::` still means the namespace, although the variable has the same
    // name: lookup before `::` ignores variables.
    transport::tls13::ClientConfig tls{
        .server_name = settings_.server_name,
        .alpn = settings_.alpn.empty() ? std::vector<std::string>{"h3"} : settings_.alpn,
        // A server that does not prove the password is checked as any
        // site; a camouflage site passes, and is then left.
        .verifier = std::make_shared<tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt, false),
        .quic = true,
        .jls = transport::tls13::JlsSecrets{settings_.password, settings_.username},
    };
    std::optional<transport::tls13::SessionTicket> ticket;
    // Taking the ticket empties the slot, so it is offered once, even if this attempt fails. With
    // zero_rtt off the slot is not read and the full handshake is used.
    if (settings_.zero_rtt) ticket = std::exchange(tickets_->ticket, std::nullopt);
    // With a lifetime of 7200 seconds, a ticket received 7199 seconds ago is still used, and at
    // 7200 it is dropped in favour of a full handshake.
    if (ticket && std::chrono::steady_clock::now() - ticket->received >= std::chrono::seconds(ticket->lifetime_s))
      ticket.reset();
    quic::QuicClientConfig config;
    config.transport = shadowquic_transport(settings_);
    if (ticket) {
      tls.ticket = ticket;
      tls.early_data = true;
      // Early data leaves before the server's new transport parameters arrive, so the limits
      // remembered with the ticket apply until then.
      config.early_transport_parameters = ticket->transport_parameters;
    }
    auto engine = std::make_shared<transport::tls13::ClientEngine>(std::move(tls));
    // The engine is shared with the QUIC connection, so the JLS result and later tickets can be
    // read from it here.
    config.tls_engine = engine;
    if (ticket) {
      // Not awaited: it returns a connection whose handshake is still to come, ready for 0-RTT
      // requests.
      auto early = quic::quic_connect_early(executor, std::move(socket), *remote, config);
      if (!early) co_return std::move(early).error();
      // Has to come before the return below, which moves the pointer out of `early`; the coroutine
      // gets its own copy.
      asio::co_spawn(executor, shadowquic_check_early(*early, engine), asio::detached);
      co_return std::make_shared<EngineShadowQuicConnection>(std::move(early).value(), engine, tickets_);
    }
    auto connected = co_await quic::quic_connect(std::move(socket), *remote, config);
    if (!connected) co_return std::move(connected).error();
    // quic_connect() has finished the handshake by now, so the result can be read at once and no
    // request is sent to a server that fails the check.
    if (!engine->jls_verified().value_or(false)) {
      // A genuine site answered: leave it as the protocol's client does.
      (*connected)->close(0, "");
      co_return shadowquic_not_authenticated();
    }
    co_return std::make_shared<EngineShadowQuicConnection>(std::move(connected).value(), engine, tickets_);
  }

 private:
  // The server's first address.
  asio::awaitable<Result<quic::Udp::endpoint>> resolve(const session::SocksAddr& addr) {
    // An address literal needs no lookup and keeps its own family.
    if (auto ip = addr.try_to_ip()) co_return quic::Udp::endpoint(*ip, addr.port());
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    // Named locals in the coroutine frame, so the texts stay valid while the lookup is suspended.
    const std::string host = addr.host(), port = std::to_string(addr.port());
    // as_tuple delivers the error as a value; plain use_awaitable would throw it.
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    // A lookup may succeed with no addresses, and dereferencing begin() would then be invalid, so
    // both cases end here with their own text.
    if (ec || results.empty())
      co_return io_error(IoKind::Other, fmt::format("cannot resolve {}: {}", addr.host(),
                                                    ec ? ec.message() : std::string("no address")));
    co_return results.begin()->endpoint();
  }

  asio::ip::udp::socket socket_;
  ShadowQuicClientSettings settings_;
  std::shared_ptr<ShadowQuicTicketSlot> tickets_ = std::make_shared<ShadowQuicTicketSlot>();
};

}  // namespace

// The number is the position in the variant, so BrutalSettings gives 3 and Bbr3 gives 4.
uint8_t convert_option_kind(const CongestionControl& kind) { return uint8_t(kind.index()); }

// The user name is printed but the password is left out. Arguments match the placeholders by
// position, so a new field has to go into both at the same place.
std::string ShadowQuicClientSettings::debug_string() const {
  return fmt::format(
      "ShadowQuicClientCfg {{ username: {:?}, addr: {:?}, server_name: {:?}, alpn: {}, initial_mtu: {}, "
      "congestion_control: {}, zero_rtt: {}, over_stream: {}, min_mtu: {}, keep_alive_interval: {}, gso: {}, "
      "mtu_discovery: {}, blackhole_detection: {}, cipher_suite_preference: {}, protect_path: {}, "
      "outbound_interface: {}, routing_mark: {} }}",
      username, addr, server_name, alpn, initial_mtu, shadowquic_congestion_text(congestion_control), zero_rtt,
      over_stream, min_mtu, keep_alive_interval, gso, mtu_discovery, blackhole_detection,
      shadowquic_optional_text(cipher_suite_preference), shadowquic_optional_text(protect_path),
      outbound_interface ? fmt::format("Some({:?})", outbound_interface->name) : std::string("None"),
      routing_mark ? fmt::format("Some({})", *routing_mark) : std::string("None"));
}

class EngineShadowQuicClientMaker final : public ShadowQuicClientMaker {
 public:
  // The endpoint's socket is made with the socket options at once, so a
  // socket that cannot be bound fails the session that asked.
  asio::awaitable<Result<std::shared_ptr<ShadowQuicClient>>> make(ShadowQuicClientSettings settings) override {
    // Set only when the address is a literal. For a host name the family is unknown until
    // connect() resolves it, and connect() then swaps the socket if it does not fit. An address
    // that does not parse is not reported here but by connect().
    std::optional<asio::ip::address> family;
    if (auto parsed = session::SocksAddr::from_str(settings.addr); parsed) family = parsed->try_to_ip();
    // Copied, because the client keeps `settings` and needs the interface again for the sockets of
    // later connections.
    auto iface = settings.outbound_interface;
    auto made = co_await net::new_udp_socket(std::nullopt, std::move(iface), family);
    if (!made) co_return std::move(made).error();
    co_return std::make_shared<EngineShadowQuicClient>(std::move(made).value(), std::move(settings));
  }
};

ShadowQuicClientMakerPtr engine_shadowquic_client() { return std::make_shared<EngineShadowQuicClientMaker>(); }

}  // namespace skarn::proxy::shadowquic

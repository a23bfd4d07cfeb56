/*
 * Connects straight to a session's destination and labels the result "DIRECT" in its chain. For
 * streams it gathers at most one IPv4 and one IPv6 address and, given both, lets two attempts
 * race, with a shared RaceState settling when failure is final. For datagrams it binds an IPv4
 * socket, adds an IPv6 one if possible and hands both to a DirectDatagram. The connector variants
 * skip all this and leave the dialling to the connector they are given.
 */
#include "skarn-lib/proxy/direct/direct_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/direct/direct_datagram.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::direct {

namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "skarn::proxy::direct";

// Shared by reference between the attempts of one race. It lives in connect_stream's frame, which
// outlasts them because the race is awaited there.
struct RaceState {
  std::size_t attempts = 0;
  std::size_t failed = 0;
};

// One dial of the race. A failure that leaves another attempt running waits
// to be cancelled (the other one decides); the last failure ends the race.
asio::awaitable<Result<ip::tcp::socket>> attempt(RaceState& state, ip::address addr,
                                                 std::uint16_t port,
                                                 std::optional<session::OutboundInterface> iface,
                                                 std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  if (delay.count() > 0) {
    asio::steady_timer timer(executor, delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer was cancelled, for instance because the other address connected within the delay,
    // so this attempt ends without opening a socket.
    if (ec) co_return SkarnError::io(ec);
  }
  auto r = co_await net::new_tcp_stream(session::SocketAddr(addr, port), std::move(iface));
  if (r) co_return r;
  // With two attempts, the first failure makes failed 1 < 2 and sleeps; returning would end the
  // race while the other could still connect. The second makes it 2 and returns its error. A lone
  // attempt returns at once, since 1 < 1 is false.
  if (++state.failed < state.attempts) {
    // This timer does not expire in practice; the wait ends when the race cancels it.
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return r;
}

}  // namespace

AnyOutboundHandler DirectHandler::create() { return std::make_shared<DirectHandler>(); }

const AnyOutboundHandler& DirectHandler::shared() {
  static const AnyOutboundHandler instance = create();
  return instance;
}

asio::awaitable<bool> DirectHandler::support_udp() { co_return true; }

asio::awaitable<ConnectorType> DirectHandler::support_connector() { co_return ConnectorType::Tcp; }

asio::awaitable<Result<ChainedStreamPtr>> DirectHandler::connect_stream(
    const session::Session& session, dns::DnsResolverPtr resolver) {
  const std::string host = session.destination.host();
  const std::uint16_t port = session.destination.port();
  std::vector<ip::address> addrs;
  boost::system::error_code parse_ec;
  // A literal address skips the resolver and leaves a single candidate.
  auto literal = ip::make_address(host, parse_ec);
  if (!parse_ec) {
    addrs.push_back(literal);
  } else {
    // Both lookups run at once and both are awaited. They report failure in their results, so one
    // failing does not cancel the other.
    auto [v4, v6] = co_await (resolver->resolve_v4(host, false) && resolver->resolve_v6(host, false));
    std::vector<std::string> errors;
    if (!v4) errors.push_back(v4.error().display());
    else if (*v4) addrs.emplace_back(**v4);
    if (!v6) errors.push_back(v6.error().display());
    else if (*v6) addrs.emplace_back(**v6);
    // One usable family is enough, and an error from the other is then ignored. With none, the
    // errors are joined as "first; second", or "no dns result" is used when both lookups succeeded
    // but found nothing.
    if (addrs.empty()) {
      std::string text;
      for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
      co_return io_error(IoKind::Other, text.empty() ? "no dns result" : text);
    }
  }

  // attempts has to match the number of attempts started below. If it were larger, the last
  // failure would sleep instead of ending the race.
  RaceState state{.attempts = addrs.size()};
  const bool any_v4 = std::any_of(addrs.begin(), addrs.end(), [](auto& a) { return a.is_v4(); });
  auto delay_for = [&](const ip::address& a) {
    // With both families IPv4 starts at 0 ms and IPv6 at 250 ms; an IPv6 address alone starts at
    // once. An early IPv4 failure does not shorten the wait.
    return a.is_v6() && any_v4 ? kIpv6Delay : std::chrono::milliseconds(0);
  };
  Result<ip::tcp::socket> won = SkarnError::other("no dns result");
  if (addrs.size() == 1) {
    won = co_await attempt(state, addrs[0], port, session.iface, delay_for(addrs[0]));
  } else {
    // Exactly two addresses get here, IPv4 first. The first attempt to return decides, and the
    // other is cancelled.
    auto r = co_await (attempt(state, addrs[0], port, session.iface, delay_for(addrs[0])) ||
                       attempt(state, addrs[1], port, session.iface, delay_for(addrs[1])));
    won = std::visit([](auto& x) { return std::move(x); }, r);
  }
  if (!won) co_return std::move(won).error();
  co_return make_chained(std::make_unique<SocketStream>(std::move(*won)), "DIRECT");
}

asio::awaitable<Result<ChainedDatagramPtr>> DirectHandler::connect_datagram(
    const session::Session& session, dns::DnsResolverPtr resolver) {
  std::optional<session::OutboundInterface> iface;
  const auto dest_ip = session.destination.try_to_ip();
  // Destinations for which is_never_bound holds keep `iface` empty. Otherwise the session's own
  // interface takes precedence over the default one. A domain destination has no IP yet, so it
  // takes this branch too.
  if (!(dest_ip && net::is_never_bound(*dest_ip))) {
    // (no co_await inside a conditional expression: GCC 12 miscompiles it)
    if (session.iface) {
      iface = session.iface;
    } else {
      iface = co_await net::default_outbound_interface();
    }
  }
  auto executor = co_await asio::this_coro::executor;
  const std::string dest = session.destination.to_string();
  auto v4 = net::new_bound_udp_socket(
      executor, session::SocketAddr(ip::address_v4::any(), 0), iface, dest);
  // The IPv4 socket is required, whereas a missing IPv6 socket is only logged and its slot left
  // empty. Sends to IPv6 targets then fail one by one in DirectDatagram.
  if (!v4) co_return std::move(v4).error();
  std::optional<ip::udp::socket> v6_slot;
  auto v6 = net::new_bound_udp_socket(
      executor, session::SocketAddr(ip::address_v6::any(), 0), iface, dest);
  if (v6) v6_slot.emplace(std::move(*v6));
  else log::debug(kTarget, "IPv6 Direct UDP socket unavailable: {}", v6.error());
  co_return make_chained(
      std::make_unique<DirectDatagram>(std::move(*v4), std::move(v6_slot), std::move(resolver)),
      "DIRECT");
}

// The host goes to the connector as text, so resolving a domain is left to it. `connector` must
// not be null, as it is dereferenced without a check.
asio::awaitable<Result<ChainedStreamPtr>> DirectHandler::connect_stream_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  auto stream = co_await connector->connect_stream(std::move(resolver), session.destination.host(),
                                                   session.destination.port(), session.iface);
  if (!stream) co_return std::move(stream).error();
  co_return make_chained(std::move(*stream), "DIRECT");
}

asio::awaitable<Result<ChainedDatagramPtr>> DirectHandler::connect_datagram_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  // nullopt means no particular source address is requested.
  auto datagram = co_await connector->connect_datagram(std::move(resolver), std::nullopt,
                                                       session.destination, session.iface);
  if (!datagram) co_return std::move(datagram).error();
  co_return make_chained(std::move(*datagram), "DIRECT");
}

}  // namespace skarn::proxy::direct

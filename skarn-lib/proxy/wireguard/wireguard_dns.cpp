/*
 * Resolves a domain by sending DNS queries over UDP through the device's own tunnel sockets. A
 * lookup asks for A records, plus AAAA when the device has an IPv6 address, and races the queries
 * against one shared deadline. A bad name, a socket error, an empty answer and a timeout all come
 * back as no address, so callers cannot tell them apart.
 */
#include "skarn-lib/proxy/wireguard/wireguard_dns.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/log.h"
#include "skarn-netstack/endpoint.h"

namespace skarn::proxy::wireguard {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr const char* kWgDnsLog = "skarn::proxy::wireguard::dns";
constexpr auto kWgDnsTimeout = std::chrono::seconds(5);

using MaybeAddress = std::optional<asio::ip::address>;

// Queries go to a numeric server address, so their socket has no domain to resolve.
asio::awaitable<MaybeAddress> no_lookup(std::string) { co_return std::nullopt; }

// One question on its own socket; the first answer of the asked type.
asio::awaitable<MaybeAddress> wg_dns_query(std::shared_ptr<WireguardDevice> device, std::string domain,
                                           NetSocketAddr server, dns::wire::RecordType type) {
  auto name = dns::wire::Name::from_text(domain);
  if (!name.ok()) co_return std::nullopt;
  auto query = dns::wire::Message::query(std::move(name).value(), type);
  query.header.id = uint16_t(std::random_device{}());
  auto encoded = dns::wire::encode_message(query);
  if (!encoded.ok()) co_return std::nullopt;
  log::trace(kWgDnsLog, "sent dns query: {}", dns::message_debug_string(query));
  WireguardDevice::Lookup none = &no_lookup;
  auto socket = device->open_udp(std::move(none));
  const session::SocksAddr to(session::SocketAddr(netstack::to_asio(server.ip), server.port));
  auto sent = co_await socket->send_to(asio::buffer(*encoded), to);
  if (sent.ec) co_return std::nullopt;
  std::vector<uint8_t> buf(65535);
  while (true) {
    session::SocksAddr from;
    auto got = co_await socket->recv_from(asio::buffer(buf), from);
    if (got.ec) co_return std::nullopt;
    auto response = dns::wire::decode_message(std::span<const uint8_t>(buf.data(), got.n));
    // Undecodable packets and replies with another id are skipped. The loop has no limit of its
    // own: it ends on a matching reply, a socket error or cancellation by the deadline.
    if (!response.ok() || response->header.id != query.header.id) continue;
    log::trace(kWgDnsLog, "got dns response: {}", dns::message_debug_string(*response));
    for (const auto& record : response->answers) {
      // Answers may also hold other types, such as the CNAME records leading to the address.
      if (record.type != type) continue;
      if (auto address = record.address()) co_return address;
    }
    // A matching reply without a usable address ends the query at once instead of waiting out the
    // deadline.
    co_return std::nullopt;
  }
}

asio::awaitable<void> wg_dns_deadline() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kWgDnsTimeout);
  // When the queries win, the timer is cancelled; as_tuple returns that as an error code instead
  // of throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<MaybeAddress> wireguard_dns_lookup(std::shared_ptr<WireguardDevice> device, std::string domain,
                                                   NetSocketAddr server) {
  log::debug(kWgDnsLog, "looking up {} on {}", domain, server.to_string());
  if (device->config().ipv6) {
    // && waits for both queries. One that finds nothing returns nullopt rather than throwing, so
    // it does not cancel the other.
    auto both = wg_dns_query(device, domain, server, dns::wire::RecordType::A) &&
                wg_dns_query(device, domain, server, dns::wire::RecordType::AAAA);
    auto raced = co_await (std::move(both) || wg_dns_deadline());
    // Index 1 is the deadline, index 0 the pair of results.
    if (raced.index() == 1) {
      log::warn(kWgDnsLog, "wg dns query timed out with server {}", server.to_string());
      co_return std::nullopt;
    }
    auto [v4, v6] = std::get<0>(std::move(raced));
    // IPv6 wins when both families answered; IPv4 is used only if AAAA gave nothing.
    co_return v6 ? v6 : v4;
  }
  auto one = wg_dns_query(device, domain, server, dns::wire::RecordType::A);
  auto raced = co_await (std::move(one) || wg_dns_deadline());
  if (raced.index() == 1) {
    log::warn(kWgDnsLog, "wg dns query timed out with server {}", server.to_string());
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(raced));
}

}  // namespace skarn::proxy::wireguard

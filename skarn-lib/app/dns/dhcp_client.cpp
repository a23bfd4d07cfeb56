/*
 * Learns DNS servers by DHCP and forwards queries to them. Each exchange asks current_clients for
 * the client set; that returns the kept set or runs the prober and rebuilds it through
 * clients_for, and the query then goes out through batch_exchange. The kept clients, the two time
 * limits and the last seen network are shared by concurrent queries, so code that awaits works on
 * local copies of the client list.
 */
#include "skarn-lib/app/dns/dhcp_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include <array>
#include <bit>
#include <random>

#include "skarn-lib/app/dns/client_builder.h"
#include "skarn-lib/app/dns/deadline.h"
#include "skarn-lib/app/dns/dhcp_message.h"
#include "skarn-lib/app/dns/upstream_selection.h"
#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::dns {

namespace {

unsigned prefix_of(asio::ip::address_v4 netmask) { return std::popcount(netmask.to_uint()); }

}  // namespace

DhcpClient::DhcpClient(session::OutboundInterface iface, std::optional<uint32_t> mark, InterfaceReader reader,
                       Prober prober, Clock clock)
    : iface_(std::move(iface)), mark_(mark), reader_(std::move(reader)), prober_(std::move(prober)),
      clock_(std::move(clock)) {
  // The lambda is needed because probe_nameservers has a second, defaulted parameter, and a
  // default argument is lost when a function is stored directly in a std::function.
  if (!prober_) prober_ = [](session::OutboundInterface i) { return probe_nameservers(std::move(i)); };
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<DhcpClient> DhcpClient::create(session::OutboundInterface iface, std::optional<uint32_t> mark) {
  InterfaceReader reader = [](const std::string& name) { return net::find_interface(name); };
  return std::make_shared<DhcpClient>(std::move(iface), mark, std::move(reader));
}

std::string DhcpClient::id() const { return "dhcp#" + iface_.name; }

std::string DhcpClient::debug_string() const { return fmt::format("DhcpClient {{ iface: {} }}", iface_.name); }

// With clients in hand there are three outcomes: before next_check_ they are returned untouched;
// after it the interface is examined and they are returned if the network is the same and the hour
// is not over; otherwise a probe replaces them. Without clients it always probes.
asio::awaitable<Result<std::vector<UpstreamClientPtr>>> DhcpClient::current_clients() {
  const auto now = clock_();
  if (!clients_.empty()) {
    if (now < next_check_) co_return clients_;
    // Moved forward before the probe is awaited, so queries arriving during a refresh take the
    // kept clients and do not start probes of their own.
    next_check_ = now + kCheckInterval;
    // The interface is read afresh: its address may have changed since the
    // client was built, which is what a refresh must notice.
    if (reader_)
      if (auto fresh = reader_(iface_.name)) iface_ = std::move(*fresh);
    // If the reader finds no record, iface_ still holds the previous one and this test looks at
    // that.
    if (!iface_.addr_v4) co_return SkarnError::dns(fmt::format("no address on interface: {}", iface_.name));
    if (now < refresh_deadline_ && last_network_ && last_network_->first == *iface_.addr_v4) {
      if (!iface_.netmask_v4) co_return SkarnError::dns(fmt::format("no netmask on iface: {}", iface_.name));
      if (prefix_of(*iface_.netmask_v4) == last_network_->second) co_return clients_;
    }
    refresh_deadline_ = now + kRefreshInterval;
    if (!iface_.netmask_v4) co_return SkarnError::dns("no netmask");
    last_network_ = {*iface_.addr_v4, prefix_of(*iface_.netmask_v4)};
  } else {
    // The first probe is a refresh decision too: the next query within
    // 20 s uses its clients unchecked, and a later check compares the
    // network seen now.
    next_check_ = now + kCheckInterval;
    refresh_deadline_ = now + kRefreshInterval;
    // Without an address or netmask last_network_ is left as it was. If it is still empty, the
    // next due check has nothing to compare with and cannot return the kept clients.
    if (iface_.addr_v4 && iface_.netmask_v4) last_network_ = {*iface_.addr_v4, prefix_of(*iface_.netmask_v4)};
  }
  auto probe = prober_(iface_);
  auto servers = co_await std::move(probe);
  if (!servers.ok()) co_return std::move(servers).error();
  // An offer may list no servers at all; clients_ is then empty and the next query probes again
  // without waiting for the check interval.
  clients_ = co_await clients_for(*servers);
  co_return clients_;
}

asio::awaitable<std::vector<UpstreamClientPtr>> DhcpClient::clients_for(
    const std::vector<asio::ip::address_v4>& servers) {
  std::vector<config::NameServer> definitions;
  for (const auto& ip : servers) {
    config::NameServer ns;
    ns.protocol = config::NameServerProtocol::Udp;
    ns.host = asio::ip::address(ip);
    ns.port = 53;
    // The reverse of to_session_interface, again filled by position, so the order of the fields
    // matters.
    ns.interface = config::OutboundInterface{iface_.name,       iface_.addr_v4,    iface_.netmask_v4,
                                             iface_.broadcast_v4, iface_.addr_v6,  iface_.netmask_v6,
                                             iface_.broadcast_v6, iface_.index,    iface_.mac_addr};
    definitions.push_back(std::move(ns));
  }
  // Discovered servers are always reached directly.
  auto direct_only = std::make_shared<proxy::OutboundRegistry>();
  direct_only->insert("DIRECT", proxy::direct::DirectHandler::shared());
  // No resolver is set because the hosts are all IP addresses, and no rule dispatch, so the
  // routing rules have no say over these clients.
  ClientBuildContext context;
  context.mark = mark_;
  context.outbounds = std::move(direct_only);
  co_return co_await make_clients(std::move(definitions), std::move(context));
}

asio::awaitable<Result<wire::Message>> DhcpClient::exchange(wire::Message query) {
  // Holds a reference to this object for as long as the coroutine is suspended, even if the caller
  // drops its own.
  auto self = shared_from_this();
  auto clients = co_await current_clients();
  if (!clients.ok()) co_return std::move(clients).error();
  std::vector<std::string> texts;
  for (const auto& c : *clients) texts.push_back(c->debug_string());
  log::debug("dns", "using clients: [{}]", fmt::join(texts, ", "));
  // The explicit duration type lets std::min compare two constants that may differ in type; the
  // smaller one limits the whole batch.
  co_return co_await batch_exchange(*clients, query, std::min<std::chrono::steady_clock::duration>(
                                                         kBatchTimeout, kExchangeTimeout));
}

asio::awaitable<void> DhcpClient::reset() {
  auto self = shared_from_this();
  // A copy, because a query running while a reset is awaited may replace clients_ and would
  // invalidate the loop's iterators.
  auto clients = clients_;
  for (auto& c : clients) co_await c->reset();
}

asio::awaitable<Result<std::vector<asio::ip::address_v4>>> DhcpClient::probe_nameservers(
    session::OutboundInterface iface, std::chrono::steady_clock::duration timeout) {
  log::debug("dns", "probing NS servers from DHCP");
  auto ex = co_await asio::this_coro::executor;
  // Shared with the deadline callback, whose coroutine may still be finishing after this one has
  // returned.
  auto socket = std::make_shared<asio::ip::udp::socket>(ex);
  boost::system::error_code ec;
  socket->open(asio::ip::udp::v4(), ec);
  // Two probes may run at once (both found no clients): each gets its own
  // socket on port 68.
  if (!ec) socket->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return SkarnError::io(ec);
  if (auto bound = net::bind_to_interface(socket->native_handle(), iface, AF_INET); !bound.ok())
    co_return std::move(bound).error();
  socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), dhcp::kClientPort), ec);
  if (ec) co_return SkarnError::io(ec);

  if (!iface.mac_addr) co_return SkarnError::dns(fmt::format("no MAC address on interface: {}", iface.name));
  auto mac = dhcp::parse_mac(*iface.mac_addr);
  if (!mac.ok()) co_return std::move(mac).error();
  // One generator per thread, seeded once. The random xid is what tells replies to this probe from
  // those meant for others.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const uint32_t xid = rng();
  auto discover = dhcp::encode_discover(xid, *mac);

  // Started before the send, so the timeout covers sending and all receives together. Leaving the
  // function by any return destroys it and cancels the timer.
  Deadline deadline(ex, timeout, [socket] {
    boost::system::error_code ignored;
    socket->cancel(ignored);
  });
  asio::ip::udp::endpoint broadcast(asio::ip::address_v4::broadcast(), dhcp::kServerPort);
  auto [send_ec, sent] =
      co_await socket->async_send_to(asio::buffer(discover), broadcast, asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return SkarnError::io(send_ec);

  std::array<uint8_t, 576> buffer;
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [recv_ec, n] =
        co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    // Must be tested before recv_ec: the cancelled receive also reports an error, and would
    // otherwise come back as "channel error" instead of a timeout.
    if (deadline.expired()) {
      log::debug("dns", "DHCP timeout after 10 secs");
      co_return skarn::io_error(skarn::IoKind::TimedOut, "dhcp timeout");
    }
    if (recv_ec) co_return skarn::io_error(skarn::IoKind::Other, "channel error");
    auto servers = dhcp::offered_nameservers(std::span(buffer.data(), n), xid);
    // Anything but an offer for this xid is skipped. The deadline is not restarted, so a stream of
    // foreign datagrams cannot prolong the wait.
    if (!servers) continue;
    std::vector<std::string> texts;
    for (const auto& s : *servers) texts.push_back(s.to_string());
    log::debug("dns", "got NS servers [{}] from DHCP", fmt::join(texts, ", "));
    co_return std::move(*servers);
  }
}

}  // namespace skarn::dns

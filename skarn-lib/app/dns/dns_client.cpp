#include "skarn-lib/app/dns/dns_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "skarn-lib/app/dns/resolver/system_resolver.h"
#include "skarn-lib/app/dns/transport_support.h"
#include "skarn-lib/common/log.h"

namespace skarn::dns {

std::string host_text(const std::variant<asio::ip::address, std::string>& host) {
  if (const auto* ip = std::get_if<asio::ip::address>(&host))
    return ip->is_v6() ? fmt::format("[{}]", ip->to_string()) : ip->to_string();
  return std::get<std::string>(host);
}

DnsClient::DnsClient(DnsClientOptions options) : options_(std::move(options)) {
  if (!options_.tls) options_.tls = engine_dns_tls_config();
  // Public DoH services are often configured by address while their
  // certificates list only their names: the chain still has to check out.
  const auto* ip = std::get_if<asio::ip::address>(&options_.host);
  if (options_.net == NetKind::DoH && ip && *ip == options_.server.address() && options_.tls &&
      !options_.tls->has_client_certificate()) {
    options_.tls = tls::name_tolerant_client_config(*options_.tls);
  }
}

// One connection attempt series that queries arriving meanwhile share.
struct DnsClient::RebuildFlight {
  RebuildFlight(asio::any_io_executor ex, uint64_t g) : generation(g), end(ex) {}
  uint64_t generation;
  TaskEnd end;
  std::optional<Result<void>> outcome;
};

DnsClient::~DnsClient() {
  if (transport_) transport_->close();
}

std::shared_ptr<DnsClient> DnsClient::create(DnsClientOptions options) {
  return std::make_shared<DnsClient>(std::move(options));
}

std::string DnsClient::id() const {
  return fmt::format("{}#{}:{}", config::nameserver_protocol_label(options_.net), host_text(options_.host),
                     options_.server.port());
}

std::string DnsClient::debug_string() const {
  return fmt::format("DnsClient {{ host: {}, port: {}, net: {}, iface: {}, proxy: {} }}", host_text(options_.host),
                     options_.server.port(), config::nameserver_protocol_label(options_.net),
                     options_.iface ? session::debug_string(*options_.iface) : std::string("None"),
                     options_.proxy ? options_.proxy->name() : std::string("None"));
}

void DnsClient::add_client_subnet(wire::Message& query, const ClientSubnetSetting& setting) {
  if (!setting.ipv4 && !setting.ipv6) return;
  if (query.edns && query.edns->find(wire::kOptionClientSubnet)) return;
  bool aaaa = !query.questions.empty() && query.questions.front().type == wire::RecordType::AAAA;
  const config::IpNet& net = aaaa ? (setting.ipv6 ? *setting.ipv6 : *setting.ipv4)
                                  : (setting.ipv4 ? *setting.ipv4 : *setting.ipv6);
  if (!query.edns) query.edns = wire::Edns{};
  query.edns->options.push_back(wire::ClientSubnet::for_network(net.addr, net.prefix).encode());
}

namespace {

// Errors that say the server is not there at all, as opposed to a query
// that failed on its way (a time-out, a bad answer).
bool unreachable(const SkarnError& error) {
  const std::error_code code = error.io_code();
  return code == std::errc::connection_refused || code == std::errc::network_unreachable ||
         code == std::errc::host_unreachable || code == std::errc::network_down ||
         code == std::errc::address_not_available;
}

}  // namespace

asio::awaitable<Result<wire::Message>> DnsClient::exchange(wire::Message query) {
  auto self = shared_from_this();
  const auto asked = UpstreamBackoff::Clock::now();
  const auto admission = co_await admit(asked + kRequestTimeout);
  if (!admission) co_return skarn::io_error(skarn::IoKind::TimedOut, "DNS request timed out");
  if (*admission == UpstreamBackoff::Admission::Rest)
    co_return SkarnError::dns(fmt::format("{} cannot be reached; backing off", id()));
  const bool probe = *admission == UpstreamBackoff::Admission::Probe;
  // Whatever ends this query (its frame may also just be destroyed), the
  // back-off learns it and the queries waiting on a probe look again.
  struct Settle {
    DnsClient& client;
    bool probe;
    bool booked = false;
    ~Settle() {
      if (probe && !booked) client.backoff_.settled();
      client.wake_waiters();
    }
  } settle{*this, probe};
  bool connect_failed = false;
  auto answer = co_await connect_and_send(query, connect_failed);
  note_outcome(answer, connect_failed, asked, probe);
  settle.booked = true;
  co_return answer;
}

asio::awaitable<std::optional<UpstreamBackoff::Admission>> DnsClient::admit(UpstreamBackoff::Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto now = UpstreamBackoff::Clock::now();
    const auto admission = backoff_.admit(now);
    if (admission != UpstreamBackoff::Admission::Wait) co_return admission;
    if (now >= deadline) co_return std::nullopt;
    // Until the probe has ended or this query's own time is up.
    asio::steady_timer wake(ex, deadline);
    waiters_.push_back(&wake);
    struct Leave {
      std::vector<asio::steady_timer*>& waiters;
      asio::steady_timer* timer;
      ~Leave() { std::erase(waiters, timer); }
    } leave{waiters_, &wake};
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void DnsClient::wake_waiters() {
  for (auto* timer : waiters_) timer->cancel();
}

void DnsClient::note_outcome(const Result<wire::Message>& answer, bool connect_failed,
                             UpstreamBackoff::Clock::time_point asked, bool probe) {
  if (answer.ok()) {
    if (backoff_.answered()) log::info("dns", "{}: answers again", id());
    return;
  }
  // A datagram to a closed port or a host that is gone is never answered
  // (nothing reports the refusal to a UDP socket that is not connected):
  // a time-out with no answer from the server meanwhile says the same. One
  // that answers others while this query was lost is still there, and one
  // that answers late is not timed out before the query's own deadline.
  const bool silent = answer.error().io_code() == std::errc::timed_out && backoff_.answered_at() < asked;
  if (!connect_failed && !unreachable(answer.error()) && !silent) {
    if (probe) backoff_.settled();
    return;
  }
  if (backoff_.failed(UpstreamBackoff::Clock::now(), probe)) {
    log::warn("dns", "{}: cannot be reached ({}); its queries fail at once while it is retried, at most every {} s",
              id(), answer.error(), std::chrono::duration_cast<std::chrono::seconds>(UpstreamBackoff::kLongest).count());
  }
}

asio::awaitable<Result<wire::Message>> DnsClient::connect_and_send(wire::Message& query, bool& connect_failed) {
  // After a rest one try, not a series of them.
  const int attempts = backoff_.resting() ? 1 : kRebuildAttempts;
  const uint64_t g0 = generation_;
  if (!alive()) {
    auto rebuilt = co_await rebuild_once(g0, attempts);
    if (!rebuilt.ok()) {
      connect_failed = generation_ == g0;
      co_return std::move(rebuilt).error();
    }
  }
  auto answer = co_await send(query, g0);
  // A server may close a kept connection at any time (an idle close); a
  // query caught by that is asked once more on a fresh connection, which
  // is safe since queries change nothing.
  if (!answer.ok() && is_connection_closed(answer.error()) && generation_ == g0 && !alive()) {
    auto rebuilt = co_await rebuild_once(g0, attempts);
    if (!rebuilt.ok()) {
      connect_failed = generation_ == g0;
      co_return std::move(rebuilt).error();
    }
    answer = co_await send(query, g0);
  }
  co_return answer;
}

asio::awaitable<Result<wire::Message>> DnsClient::send(wire::Message& query, uint64_t g0) {
  if (generation_ != g0) co_return SkarnError::dns("DNS network generation changed before exchange");
  DnsTransportPtr transport = transport_;
  if (!transport) co_return SkarnError::dns("DNS transport unavailable");

  if (options_.ecs) add_client_subnet(query, *options_.ecs);
  if (query.header.id == 0) {
    static thread_local std::minstd_rand rng{std::random_device{}()};
    query.header.id = static_cast<uint16_t>(1 + rng() % 0xffff);
  }
  co_return co_await transport->exchange(query);
}

asio::awaitable<Result<DnsTransportPtr>> DnsClient::connect_once() const {
  // Outbounds that must look up their own server while carrying this
  // traffic get a resolver of their own, so DNS never waits on itself.
  DnsRuntimeProvider provider{options_.iface, options_.mark, options_.proxy, SystemResolver::create(false),
                              options_.rule_dispatch};
  switch (options_.net) {
    case NetKind::Udp: co_return co_await connect_udp(std::move(provider), options_.server);
    case NetKind::Tcp: co_return co_await connect_tcp(std::move(provider), options_.server);
    case NetKind::DoT:
      co_return co_await connect_tls(std::move(provider), options_.server, options_.server_name, options_.tls);
    case NetKind::DoH:
      co_return co_await connect_https(std::move(provider), options_.server, options_.server_name, options_.tls);
    case NetKind::DoH3:
      co_return co_await connect_https3(std::move(provider), options_.server, options_.server_name, options_.tls);
    case NetKind::Dhcp: break;
  }
  co_return SkarnError::invalid_config("a DHCP nameserver has no DNS client transport");
}

asio::awaitable<Result<void>> DnsClient::rebuild_once(uint64_t g0, int attempts) {
  // A burst of first queries would otherwise open a connection each, only
  // to keep one: against a server that limits its connections that costs
  // seconds, and every handshake but one is wasted.
  if (auto flight = flight_; flight && flight->generation == g0) {
    co_await flight->end.wait();
    co_return flight->outcome ? *flight->outcome : Result<void>(SkarnError::dns("DNS transport unavailable"));
  }
  auto ex = co_await asio::this_coro::executor;
  auto flight = std::make_shared<RebuildFlight>(ex, g0);
  flight_ = flight;
  auto outcome = co_await rebuild(g0, attempts);
  flight->outcome = outcome;
  flight->end.finish();
  if (flight_ == flight) flight_.reset();
  co_return outcome;
}

asio::awaitable<Result<void>> DnsClient::rebuild(uint64_t g0, int attempts) {
  auto ex = co_await asio::this_coro::executor;
  DnsTransportPtr fresh;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto connected = co_await connect_once();
    if (connected.ok()) {
      if (attempt > 1)
        log::info("dns", "{}: dns client rebuild succeeded on attempt {}/{}", id(), attempt, kRebuildAttempts);
      fresh = std::move(connected).value();
      break;
    }
    if (attempts < kRebuildAttempts) {
      // A server that backs off: its rest is in the log already.
      log::debug("dns", "{}: dns client rebuild failed: {}", id(), connected.error());
      co_return std::move(connected).error();
    }
    if (attempt == kRebuildAttempts) {
      log::warn("dns", "{}: dns client rebuild failed after {} attempts: {}", id(), kRebuildAttempts,
                connected.error());
      co_return std::move(connected).error();
    }
    log::warn("dns", "{}: dns client rebuild attempt {}/{} failed: {}, retrying in {}ms", id(), attempt,
              kRebuildAttempts, connected.error(), kRebuildDelay.count());
    asio::steady_timer delay(ex, kRebuildDelay);
    co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  if (generation_ != g0) {
    co_await fresh->stop();
    co_return SkarnError::dns("DNS network generation changed during rebuild");
  }
  if (alive()) {
    // Another query connected meanwhile; the first installed stays.
    co_await fresh->stop();
    co_return Result<void>{};
  }
  DnsTransportPtr old = std::exchange(transport_, std::move(fresh));
  if (old) co_await old->stop();
  co_return Result<void>{};
}

asio::awaitable<void> DnsClient::reset() {
  auto self = shared_from_this();
  ++generation_;
  DnsTransportPtr old = std::move(transport_);
  transport_.reset();
  if (old) co_await old->stop();
}

}  // namespace skarn::dns

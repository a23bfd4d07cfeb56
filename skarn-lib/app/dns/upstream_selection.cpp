#include "skarn-lib/app/dns/upstream_selection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/common/runtime/run_on.h"

namespace skarn::dns {

namespace {

// What the racing exchanges of one batch share.
struct Race {
  explicit Race(asio::any_io_executor ex, std::size_t n) : timer(ex), remaining(n) {}
  asio::steady_timer timer;
  std::size_t remaining;
  bool over = false;
  std::optional<wire::Message> answer;
  std::optional<SkarnError> last_error;
};

// Runs on a strand of its own: the racing exchanges, their completions and
// the waiting timer all touch `Race`, and the caller's executor may be run by
// several threads (the flow engine's, the host's worker loops).
// (An optional only because co_spawn wants a default-constructible result.)
using RaceOutcome = std::optional<Result<wire::Message>>;

asio::awaitable<RaceOutcome> race_clients(ClientList clients, wire::Message message,
                                          std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, clients.size());
  race->timer.expires_after(timeout);
  for (const auto& client : clients) {
    auto run = [race, client, message]() -> asio::awaitable<void> {
      auto result = co_await client->exchange(message);
      if (race->over) co_return;  // abandoned: the race is decided
      if (result.ok()) {
        race->answer = std::move(result).value();
        race->over = true;
        race->timer.cancel();
        co_return;
      }
      // A server that cannot be reached fails every query the same way.
      static log::RateLimit resolve_errors;
      log::limited(resolve_errors, fmt::format("{} {}", client->id(), result.error()), log::Level::Error, "dns",
                   "resolve error client={} err={}", client->id(), result.error());
      race->last_error = std::move(result).error();
      if (--race->remaining == 0) {
        race->over = true;
        race->timer.cancel();
      }
    };
    // Losers are not interrupted (that would throw through the transports);
    // they end at their own request time-out and their outcome is ignored.
    asio::co_spawn(ex, std::move(run), [race](std::exception_ptr failure) {
      if (!failure || race->over) return;
      // Nothing below should throw; should it, the race must still end.
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        race->last_error = SkarnError::other(e.what());
      }
      if (--race->remaining == 0) {
        race->over = true;
        race->timer.cancel();
      }
    });
  }
  // An exchange may have finished inline already, before the wait began.
  if (!race->over) co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const bool timed_out = !race->over;
  race->over = true;
  if (race->answer) co_return RaceOutcome(std::in_place, std::move(*race->answer));
  if (timed_out || !race->last_error) co_return RaceOutcome(std::in_place, SkarnError::dns("DNS query timeout"));
  co_return RaceOutcome(std::in_place, std::move(*race->last_error));
}

}  // namespace

asio::awaitable<Result<wire::Message>> batch_exchange(const ClientList& clients, const wire::Message& message,
                                                     std::chrono::steady_clock::duration timeout) {
  if (clients.empty()) co_return SkarnError::dns("no DNS clients available for query");
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto race = race_clients(clients, message, timeout);
  // run_on forwards a cancellation of the caller to the strand safely (a
  // plain co_spawn would leave it pointing at the race's ended state).
  auto outcome = co_await runtime::run_on(strand, std::move(race));
  co_return std::move(*outcome);
}

FallbackIpFilter FallbackIpFilter::geoip(std::string code, mmdb::MmdbCellPtr database) {
  return FallbackIpFilter(GeoIp{std::move(code), std::move(database)});
}

FallbackIpFilter FallbackIpFilter::network(config::IpNet net) { return FallbackIpFilter(std::move(net)); }

bool FallbackIpFilter::matches(const asio::ip::address& ip) const {
  if (const auto* net = std::get_if<config::IpNet>(&kind_)) return net->contains(ip);
  const auto& geo = std::get<GeoIp>(kind_);
  auto database = geo.database ? geo.database->get() : nullptr;
  if (!database) return true;
  auto country = database->lookup_country(ip);
  return !country.ok() || *country != geo.code;
}

std::optional<std::vector<FallbackIpFilter>> make_fallback_ip_filters(
    bool geoip, std::string geoip_code, mmdb::MmdbCellPtr database,
    const std::optional<std::vector<config::IpNet>>& ipcidr) {
  if (!geoip && !ipcidr) return std::nullopt;
  std::vector<FallbackIpFilter> filters;
  if (geoip) filters.push_back(FallbackIpFilter::geoip(std::move(geoip_code), std::move(database)));
  if (ipcidr)
    for (const auto& net : *ipcidr) filters.push_back(FallbackIpFilter::network(net));
  return filters;
}

bool is_address_query(const wire::Message& message) {
  if (message.questions.empty()) return false;
  const auto& q = message.questions.front();
  return q.klass == wire::kClassIn && (q.type == wire::RecordType::A || q.type == wire::RecordType::AAAA);
}

namespace {

template <typename T>
bool trie_has(const std::shared_ptr<const StringTrie<T>>& trie, const std::optional<std::string>& name) {
  return trie && name && trie->search(*name) != nullptr;
}

}  // namespace

const ClientList* UpstreamSelection::match_policy(const wire::Message& message) const {
  if (!policy) return nullptr;
  auto name = message.query_name();
  if (!name) return nullptr;
  auto labels = StringTrie<ClientList>::valid_and_split_domain(*name);
  if (!labels || labels->empty() || labels->front().empty()) return nullptr;
  const auto* found = policy->search(*name);
  return found ? found->value().get() : nullptr;
}

asio::awaitable<Result<wire::Message>> UpstreamSelection::ip_exchange(const wire::Message& message) const {
  auto name = message.query_name();
  if (proxy_server_clients && trie_has(proxy_server_domains, name)) {
    log::debug("dns", "using proxy-server-nameserver for proxy server domain: {}", *name);
    co_return co_await batch_exchange(*proxy_server_clients, message);
  }
  if (const ClientList* clients = match_policy(message)) co_return co_await batch_exchange(*clients, message);
  if (fallback && trie_has(fallback_domains, name)) co_return co_await batch_exchange(*fallback, message);
  if (!fallback) co_return co_await batch_exchange(main, message);

  auto answer = co_await batch_exchange(main, message);
  if (answer.ok()) {
    auto addresses = answer->answer_addresses();
    if (!addresses.empty()) {
      bool suspicious = false;
      if (fallback_ip_filters)
        for (const auto& filter : *fallback_ip_filters)
          if (filter.matches(addresses.front())) {
            suspicious = true;
            break;
          }
      if (!suspicious) co_return answer;
    }
  }
  co_return co_await batch_exchange(*fallback, message);
}

asio::awaitable<Result<wire::Message>> UpstreamSelection::exchange(const wire::Message& message) const {
  if (is_address_query(message)) co_return co_await ip_exchange(message);
  if (const ClientList* clients = match_policy(message)) co_return co_await batch_exchange(*clients, message);
  co_return co_await batch_exchange(main, message);
}

}  // namespace skarn::dns

#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarn-lib/app/dns/upstream_client.h"
#include "skarn-lib/app/geodata/mmdb_cell.h"
#include "skarn-lib/common/trie/string_trie.h"
#include "skarn-lib/config/internal/ip_net.h"

// Which group of upstream clients answers a query, and how a group's
// members race.
namespace skarn::dns {

using ClientList = std::vector<UpstreamClientPtr>;

inline constexpr std::chrono::seconds kBatchTimeout{10};

// Asks every client of the list at once; the first answer wins and the
// other queries are abandoned. A failing client is logged ("resolve error")
// and drops out; when all fail, the last failure is the result. No answer
// within kBatchTimeout: "DNS query timeout". An empty list: "no DNS clients
// available for query".
asio::awaitable<Result<wire::Message>> batch_exchange(const ClientList& clients, const wire::Message& message,
                                                     std::chrono::steady_clock::duration timeout = kBatchTimeout);

// Whether an answer's first address must be re-asked of the fallback group.
class FallbackIpFilter {
 public:
  // True when the country of the address is not `code` (or unknown: no
  // database, an empty cell, no record).
  static FallbackIpFilter geoip(std::string code, mmdb::MmdbCellPtr database);
  // True when the network contains the address.
  static FallbackIpFilter network(config::IpNet net);

  bool matches(const asio::ip::address& ip) const;

 private:
  struct GeoIp {
    std::string code;
    mmdb::MmdbCellPtr database;
  };
  explicit FallbackIpFilter(std::variant<GeoIp, config::IpNet> kind) : kind_(std::move(kind)) {}
  std::variant<GeoIp, config::IpNet> kind_;
};

// The address filters of a "fallback-filter": the GeoIP filter only when
// "geoip" is on, then one network filter per "ipcidr" entry. None when
// neither is configured.
std::optional<std::vector<FallbackIpFilter>> make_fallback_ip_filters(
    bool geoip, std::string geoip_code, mmdb::MmdbCellPtr database,
    const std::optional<std::vector<config::IpNet>>& ipcidr);

struct UpstreamSelection {
  ClientList main;
  std::optional<ClientList> fallback;
  // Names that skip the main group (the "fallback-filter" "domain" list).
  std::shared_ptr<const StringTrie<bool>> fallback_domains;
  std::optional<std::vector<FallbackIpFilter>> fallback_ip_filters;
  // The proxy servers' own names, asked only of their own group.
  std::optional<ClientList> proxy_server_clients;
  std::shared_ptr<const StringTrie<bool>> proxy_server_domains;
  // "nameserver-policy": a client list per domain pattern.
  std::shared_ptr<const StringTrie<ClientList>> policy;

  // The policy's clients for the first question's name, if any. Consulted
  // for every query, fallback settings or not.
  const ClientList* match_policy(const wire::Message& message) const;
  // An address query (class IN, A or AAAA): proxy-server group, policy,
  // fallback-only names, then the main group with the fallback group for
  // failed or filtered answers.
  asio::awaitable<Result<wire::Message>> ip_exchange(const wire::Message& message) const;
  // Any query: address queries as ip_exchange, the rest by policy or main.
  asio::awaitable<Result<wire::Message>> exchange(const wire::Message& message) const;
};

// Whether the message asks for an address: class IN, type A or AAAA.
bool is_address_query(const wire::Message& message);

}  // namespace skarn::dns

/*
 * Turns the profile's DNS section into a ready resolver, in steps whose order matters. Two client
 * contexts are prepared, one that follows the rules and one that does not, and a small bootstrap
 * resolver is built and placed in both before any other nameserver client is made. The client
 * groups, filters, policy and fake-IP pool are then collected in one Parts value, which is moved
 * into the final resolver. A failure to create the pool ends the build with that error, while an
 * unusable proxy-server group or the redir-host mode only logs a warning.
 */
#include "skarn-lib/app/dns/resolver/resolver_builder.h"

#include "skarn-lib/app/dns/fakeip/file_store.h"
#include "skarn-lib/app/dns/fakeip/mem_store.h"
#include "skarn-lib/app/dns/resolver/enhanced_resolver.h"
#include "skarn-lib/app/dns/resolver/system_resolver.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::dns {

namespace {

constexpr std::string_view kResolverBuilderLog = "skarn::app::dns::resolver";

// Uses the trie as a set of domain patterns: the stored true carries no information, only whether
// a name matches counts.
std::shared_ptr<const StringTrie<bool>> unit_trie(const std::vector<std::string>& names) {
  auto trie = std::make_shared<StringTrie<bool>>();
  for (const auto& name : names) trie->insert(name, std::make_shared<const bool>(true));
  return trie;
}

asio::awaitable<Result<std::shared_ptr<fakeip::FakeDns>>> build_fake_dns(const config::DnsConfig& dns,
                                                                         const ResolverInputs& inputs) {
  // Stays null when the profile lists no names, and the pool is then created without a filter.
  std::shared_ptr<const StringTrie<bool>> filter;
  if (!dns.fake_ip_filter.empty()) filter = unit_trie(dns.fake_ip_filter);
  fakeip::FakeIpStorePtr store;
  if (inputs.fake_ip_cache) {
    // The path, key and range are copied into the closure, so the load running under run_blocking
    // does not refer to the caller's objects.
    auto file = *inputs.fake_ip_cache;
    auto range = dns.fake_ip_range;
    auto load = [file, range] { return fakeip::EncryptedStore::load(file.path, file.key, range); };
    store = co_await runtime::run_blocking(std::move(load));
  } else if (dns.store_fake_ip && inputs.cache && inputs.cache->store()) {
    // Reached only if the profile asks for stored mappings and the profile cache itself has
    // storing turned on. The store shares ownership of that cache.
    store = std::make_unique<fakeip::FileStore>(inputs.cache);
  } else {
    store = std::make_unique<fakeip::MemStore>();
  }
  auto pool = fakeip::FakeDns::create(std::move(store), std::move(filter), dns.fake_ip_range, inputs.fake_ip_reserved);
  if (!pool.ok()) co_return std::move(pool).error();
  co_return std::shared_ptr<fakeip::FakeDns>(std::move(pool).value());
}

}  // namespace

// `dns` is held by reference across every co_await, so the caller must keep it alive until the
// coroutine finishes. `inputs` is taken by value and lives in the coroutine frame.
asio::awaitable<Result<DnsResolverPtr>> build_resolver(const config::DnsConfig& dns, ResolverInputs inputs) {
  // Tested before the cache, so a profile with DNS disabled builds without one.
  if (!dns.enable) co_return DnsResolverPtr(SystemResolver::create(dns.ipv6));
  if (!inputs.cache) co_return SkarnError::invalid_config("enhanced resolver requires a cache store");

  ClientBuildContext context = inputs.clients;
  context.mark = dns.routing_mark;
  if (dns.edns_client_subnet) {
    context.client_subnet = ClientSubnetSetting{dns.edns_client_subnet->ipv4, dns.edns_client_subnet->ipv6};
  }
  // One read-only copy of the hosts table is shared by the bootstrap and the final resolver, so
  // both give the same pinned answers.
  auto hosts = std::make_shared<const StringTrie<config::HostTarget>>(dns.hosts);

  // With "respect-rules" the main, fallback and policy nameservers follow
  // the rules. The bootstrap and the proxy-server nameservers never do:
  // they resolve what the rules' outbounds themselves need.
  ClientBuildContext routed = context;
  // Must come after the copy into `routed`: cleared earlier, the main, fallback and policy clients
  // would lose the rules too.
  context.rule_dispatch = nullptr;

  // The bootstrap: default nameservers and hosts only; it resolves the
  // nameservers given by host name.
  {
    ClientBuildContext plain = context;
    // The bootstrap's own clients have no resolver to lean on, since it is the one being built
    // here.
    plain.default_resolver = nullptr;
    EnhancedResolver::Parts parts;
    parts.ipv6 = dns.ipv6;
    parts.hosts = hosts;
    // A copy, because make_clients is given a list to consume and the profile is const. The other
    // groups do the same.
    auto servers = dns.default_nameserver;
    parts.upstreams.main = co_await make_clients(std::move(servers), plain);
    context.default_resolver = EnhancedResolver::create(std::move(parts));
    // `routed` was copied before the bootstrap existed, so it has to be given the pointer
    // separately.
    routed.default_resolver = context.default_resolver;
  }

  EnhancedResolver::Parts parts;
  auto& up = parts.upstreams;
  if (dns.proxy_server_nameserver) {
    auto servers = *dns.proxy_server_nameserver;
    auto clients = co_await make_clients(std::move(servers), context);
    // An empty list leaves proxy_server_clients unset, which also skips the domain trie below, so
    // no name is tied to a group without clients.
    if (clients.empty()) {
      log::warn(kResolverBuilderLog,
                "no usable proxy-server-nameserver clients were initialized; proxy server domain resolution "
                "will fall back to the main nameservers");
    } else {
      up.proxy_server_clients = std::move(clients);
    }
  }
  if (up.proxy_server_clients && !inputs.proxy_server_names.empty()) {
    auto trie = std::make_shared<StringTrie<bool>>();
    for (const auto& name : inputs.proxy_server_names) {
      trie->insert(name, std::make_shared<const bool>(true));
      log::debug(kResolverBuilderLog, "added proxy server domain: {}", name);
    }
    up.proxy_server_domains = std::move(trie);
  }
  {
    auto servers = dns.nameserver;
    up.main = co_await make_clients(std::move(servers), routed);
  }
  if (!dns.fallback.empty()) {
    auto servers = dns.fallback;
    up.fallback = co_await make_clients(std::move(servers), routed);
  }
  if (!dns.fallback_filter.domain.empty()) up.fallback_domains = unit_trie(dns.fallback_filter.domain);
  // The country cell is passed on, not the database in it, because the cell may be filled only
  // after the build.
  up.fallback_ip_filters = make_fallback_ip_filters(dns.fallback_filter.geoip, dns.fallback_filter.geoip_code,
                                                    inputs.country, dns.fallback_filter.ipcidr);
  parts.answer_cache = std::make_shared<AnswerCache>();
  if (!dns.nameserver_policy.empty()) {
    // Entries of one key, in profile order, form one list.
    std::vector<std::pair<std::string, std::vector<config::NameServer>>> grouped;
    for (const auto& [key, server] : dns.nameserver_policy) {
      auto it = std::find_if(grouped.begin(), grouped.end(), [&key = key](const auto& g) { return g.first == key; });
      if (it == grouped.end()) grouped.emplace_back(key, std::vector<config::NameServer>{server});
      else it->second.push_back(server);
    }
    auto policy = std::make_shared<StringTrie<ClientList>>();
    for (auto& [key, servers] : grouped) {
      auto clients = co_await make_clients(std::move(servers), routed);
      policy->insert(key, std::make_shared<const ClientList>(std::move(clients)));
    }
    up.policy = std::move(policy);
  }
  if (dns.enhanced_mode == config::DnsMode::FakeIp) {
    auto pool = co_await build_fake_dns(dns, inputs);
    if (!pool.ok()) co_return std::move(pool).error();
    parts.fake_dns = std::move(pool).value();
  } else if (dns.enhanced_mode == config::DnsMode::RedirHost) {
    log::warn(kResolverBuilderLog, "dns redir-host is not supported and will not do anything");
  }
  parts.reverse_lookup_cache = true;
  parts.ipv6 = dns.ipv6;
  parts.hosts = hosts;
  // `up` refers into `parts`, so nothing may be set through it after this move.
  auto resolver = EnhancedResolver::create(std::move(parts));
  co_await resolver->reset_clients();
  co_return DnsResolverPtr(std::move(resolver));
}

}  // namespace skarn::dns

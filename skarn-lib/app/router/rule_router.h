#pragma once

#include <memory>
#include <vector>

#include "skarn-lib/app/geodata/mmdb.h"
#include "skarn-lib/app/router/router.h"
#include "skarn-lib/app/router/rule_factory.h"
#include "skarn-lib/app/router/rule_index.h"
#include "skarn-lib/config/rules/parsed_rule.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::app::router {

// What the router needs besides the rules: the resolver for rules that need
// the destination's address, the rule providers RULE-SET rules name, and
// the databases (each may be absent).
struct RouterDeps {
  dns::DnsResolverPtr resolver;
  RuleProviderMap providers;
  mmdb::MmdbLookup country_db;
  mmdb::MmdbLookup asn_db;
  std::shared_ptr<const geodata::GeoDataLookup> geosite;
};

// The router of the profile's rules: the first rule in profile order that
// matches a session gives its target. A domain destination is resolved
// only when the walk reaches a rule that asks for an address (GeoIP and
// IP-CIDR without "no-resolve"), and once the resolver answered, not again.
// The first match is found through a RuleIndex, never by walking the list.
// Immutable after construction; shared by every dispatch.
class RuleRouter final : public Router {
 public:
  // Fails with the first rule's error that cannot be built.
  static Result<std::shared_ptr<RuleRouter>> create(std::vector<config::ParsedRule> rules, RouterDeps deps);

  asio::awaitable<RouteMatch> match_route(session::Session& session) override;

  // The first matching rule for the session as it is, without resolving
  // anything (what the matching itself costs); RuleIndex::kNone for none.
  uint32_t first_match(const session::Session& session) const { return index_.first_match(session); }

  const std::vector<RuleEntry>& rules() const { return entries_; }
  const RuleProviderMap& rule_providers() const { return deps_.providers; }

 private:
  RuleRouter(std::vector<RuleEntry> entries, RouterDeps deps, RuleIndex index);
  // Country and ASN of the address, while they are absent.
  void fill_geo(session::Session& session, const boost::asio::ip::address& address) const;

  std::vector<RuleEntry> entries_;
  RouterDeps deps_;
  RuleIndex index_;
};

}  // namespace skarn::app::router

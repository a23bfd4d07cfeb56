#include "skarn-lib/app/router/rule_router.h"

#include "skarn-lib/app/router/rule_kinds.h"
#include "skarn-lib/common/log.h"

namespace skarn::app::router {

namespace {
constexpr std::string_view kLog = "skarn::app::router";

std::vector<const RuleMatcher*> matchers_of(const std::vector<RuleEntry>& entries) {
  std::vector<const RuleMatcher*> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(entry.matcher.get());
  return out;
}
}  // namespace

Result<std::shared_ptr<RuleRouter>> RuleRouter::create(std::vector<config::ParsedRule> rules, RouterDeps deps) {
  RuleContext context{deps.country_db, deps.geosite, &deps.providers};
  SKARN_TRY(std::vector<RuleEntry> entries, build_rule_list(rules, context));
  // The parsed rules end here: the matchers and the index keep what they
  // need, and a large profile's rules were megabytes held for nothing.
  RuleIndex index(rules, matchers_of(entries));
  return std::shared_ptr<RuleRouter>(new RuleRouter(std::move(entries), std::move(deps), std::move(index)));
}

RuleRouter::RuleRouter(std::vector<RuleEntry> entries, RouterDeps deps, RuleIndex index)
    : entries_(std::move(entries)), deps_(std::move(deps)), index_(std::move(index)) {}

void RuleRouter::fill_geo(session::Session& session, const boost::asio::ip::address& address) const {
  if (!session.country && deps_.country_db) {
    auto country = deps_.country_db->lookup_country(address);
    if (country.ok()) {
      log::trace(kLog, "country for {} is {}", address.to_string(), *country);
      session.country = std::move(*country);
    } else {
      log::trace(kLog, "failed to lookup country for {}: {}", address.to_string(), country.error().display());
    }
  }
  if (!session.asn && deps_.asn_db) {
    if (auto as_country = deps_.asn_db->lookup_country(address); as_country.ok()) {
      session.asn = std::move(*as_country);
      return;
    }
    auto asn = deps_.asn_db->lookup_asn(address);
    if (asn.ok()) {
      log::trace(kLog, "asn for {} is {}", address.to_string(), *asn);
      session.asn = std::move(*asn);
    } else {
      log::trace(kLog, "failed to lookup ASN for {}: {}", address.to_string(), asn.error().display());
    }
  }
}

asio::awaitable<RouteMatch> RuleRouter::match_route(session::Session& session) {
  if (auto address = session_address(session)) fill_geo(session, *address);
  uint32_t found = index_.first_match(session);

  // A domain nobody resolved yet: resolve when the walk would reach a rule
  // that asks for the address before the match found without it. A failed
  // resolution leaves the session as it was; the next such rule asks again.
  const auto* domain = session.destination.domain();
  if (domain && !session_address(session) && deps_.resolver) {
    for (uint32_t rule : index_.resolving_rules()) {
      if (rule > found) break;
      std::string host = domain->name;
      auto answer = co_await deps_.resolver->resolve(std::move(host), false);
      if (!answer.ok() || !*answer) continue;
      session.resolved_ip = **answer;
      fill_geo(session, **answer);
      found = index_.first_address_match(session, rule, found);
      break;
    }
  }

  if (found == RuleIndex::kNone) co_return RouteMatch{"MATCH", std::nullopt};
  const RuleEntry& entry = entries_[found];
  const RuleMatcher& matcher = *entry.matcher;
  log::info(kLog, "matched {} to target {}[{}]", session, matcher.target(), matcher.type_name());
  co_return RouteMatch{matcher.target(),
                       MatchedRule{RuleInfo{std::string(matcher.type_name()), matcher.payload()},
                                   entry.interface ? std::optional<std::string>(*entry.interface) : std::nullopt}};
}

}  // namespace skarn::app::router

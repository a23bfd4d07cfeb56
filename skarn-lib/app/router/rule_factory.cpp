/*
 * Builds the router's matchers from the parsed rules of a profile. `build_rule_list` goes through
 * the rules in order, has `make_rule_matcher` turn each into a matcher and pairs it with the
 * rule's optional interface name. The kind of rule is picked by the type held in its body, and the
 * target is passed on to the matcher. Some kinds also draw on the context: the country database,
 * the geosite data or the loaded providers. Errors travel up unchanged and end the build.
 */
#include "skarn-lib/app/router/rule_factory.h"

#include <fmt/format.h>

#include "skarn-lib/app/router/logical_rule.h"
#include "skarn-lib/app/router/rule_kinds.h"

namespace skarn::app::router {

namespace {

// Converts the concrete rule to the common pointer type, so that the branches below can share one
// return type.
template <typename Rule, typename... Args>
Result<RuleMatcherPtr> make(Args&&... args) {
  return RuleMatcherPtr(std::make_unique<Rule>(std::forward<Args>(args)...));
}

}  // namespace

Result<RuleMatcherPtr> make_rule_matcher(const config::ParsedRule& rule, const RuleContext& context) {
  namespace r = config::rule;
  const std::string& target = rule.target;
  // The `if constexpr` chain discards the branches of other types, so each one may use fields that
  // just its own body has.
  return std::visit(
      [&](const auto& body) -> Result<RuleMatcherPtr> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, r::Domain>) {
          return make<DomainRule>(target, body.domain);
        } else if constexpr (std::is_same_v<T, r::DomainSuffix>) {
          return make<DomainSuffixRule>(target, body.suffix);
        } else if constexpr (std::is_same_v<T, r::DomainKeyword>) {
          return make<DomainKeywordRule>(target, body.keyword);
        } else if constexpr (std::is_same_v<T, r::DomainRegex>) {
          return make<DomainRegexRule>(target, body.regex);
        } else if constexpr (std::is_same_v<T, r::GeoIp>) {
          return make<GeoIpRule>(target, body.country_code, context.country_db, body.no_resolve);
        } else if constexpr (std::is_same_v<T, r::GeoSite>) {
          // Building the site matcher can fail, so it is done before the rule is constructed and
          // its error is returned as it is.
          auto matcher = geodata::GeoSiteMatcher::build(body.site, context.geosite);
          if (!matcher.ok()) return std::move(matcher).error();
          return make<GeoSiteRule>(target, body.site, std::move(matcher).value());
        } else if constexpr (std::is_same_v<T, r::IpCidr>) {
          return make<IpCidrRule>(target, body.net, false, body.no_resolve);
        } else if constexpr (std::is_same_v<T, r::SrcIpCidr>) {
          // Source and destination rules share a class; the flag is true for the source. The port
          // rules below do the same.
          return make<IpCidrRule>(target, body.net, true, body.no_resolve);
        } else if constexpr (std::is_same_v<T, r::DstPort>) {
          return make<PortRule>(target, body.port, false);
        } else if constexpr (std::is_same_v<T, r::SrcPort>) {
          return make<PortRule>(target, body.port, true);
        } else if constexpr (std::is_same_v<T, r::ProcessName>) {
          return make<ProcessRule>(target, ProcessRule::By::Name, body.name);
        } else if constexpr (std::is_same_v<T, r::ProcessPath>) {
          return make<ProcessRule>(target, ProcessRule::By::Path, body.path);
        } else if constexpr (std::is_same_v<T, r::ProcessPathRegex>) {
          // The regex form passes its source text and the regex itself, where the name and path
          // forms pass just their text.
          return make<ProcessRule>(target, ProcessRule::By::PathRegex, body.regex.source, body.regex);
        } else if constexpr (std::is_same_v<T, r::VeskApp>) {
          return make<VeskAppRule>(target, body);
        } else if constexpr (std::is_same_v<T, r::RuleSet>) {
          // A missing map and an unknown provider are different errors, and the null check must
          // come before the lookup.
          if (!context.providers) return SkarnError::invalid_config("nested rule-set rules are unavailable");
          auto found = context.providers->find(body.provider);
          if (found == context.providers->end()) {
            return SkarnError::invalid_config(fmt::format("rule provider {} was not loaded", body.provider));
          }
          return make<RuleSetRule>(target, found->second);
        } else if constexpr (std::is_same_v<T, r::Match>) {
          return make<MatchRule>(target);
        } else if constexpr (std::is_same_v<T, r::Network>) {
          return make<NetworkRule>(target, body.network == config::RuleNetwork::Tcp ? session::Network::Tcp
                                                                                     : session::Network::Udp);
        } else {
          // A rule type added to the variant without a branch of its own stops the build here.
          static_assert(std::is_same_v<T, r::Logical>);
          // `create` returns a Result itself, so its errors pass through without `make`.
          return CompositeRule::create(body.op, body.expression, target, context);
        }
      },
      rule.body);
}

Result<std::vector<RuleEntry>> build_rule_list(const std::vector<config::ParsedRule>& rules,
                                               const RuleContext& context) {
  std::vector<RuleEntry> entries;
  entries.reserve(rules.size());
  for (const auto& rule : rules) {
    // Returns on the first failure, and the entries built so far are dropped with the vector.
    SKARN_TRY(RuleMatcherPtr matcher, make_rule_matcher(rule, context));
    // The entry gets its own copy of the name, so the string does not depend on the parsed rule
    // staying alive.
    auto interface = rule.interface ? std::make_unique<const std::string>(*rule.interface) : nullptr;
    entries.push_back(RuleEntry{std::move(interface), std::move(matcher)});
  }
  return entries;
}

}  // namespace skarn::app::router

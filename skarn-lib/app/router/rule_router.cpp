#include "skarn-lib/app/router/rule_router.h"

#include <algorithm>
#include <cctype>

namespace skarn::app::router {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool matches(const config::ParsedRule& rule, const session::Session& s) {
  // Destination names arrive lower-cased (session::SocksAddr); the rule's
  // payload is lowered here until rules are built once by the rule engine.
  const std::string host = s.destination.is_domain() ? s.destination.domain()->name : "";
  return std::visit(
      [&](const auto& body) -> bool {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, config::rule::Match>) {
          return true;
        } else if constexpr (std::is_same_v<T, config::rule::Domain>) {
          return !host.empty() && host == lower(body.domain);
        } else if constexpr (std::is_same_v<T, config::rule::DomainSuffix>) {
          if (host.empty()) return false;
          const std::string suffix = lower(body.suffix);
          return host == suffix ||
                 (host.size() > suffix.size() && host.ends_with(suffix) &&
                  host[host.size() - suffix.size() - 1] == '.');
        } else if constexpr (std::is_same_v<T, config::rule::IpCidr>) {
          if (auto ip = s.destination.try_to_ip()) return body.net.contains(*ip);
          if (s.resolved_ip) return body.net.contains(*s.resolved_ip);
          return false;
        } else {
          return false;
        }
      },
      rule.body);
}

}  // namespace

asio::awaitable<RouteMatch> RuleRouter::match_route(session::Session& session) {
  for (const auto& rule : rules_) {
    if (!matches(rule, session)) continue;
    co_return RouteMatch{rule.target,
                         MatchedRule{RuleInfo{std::string(rule.kind_word()), rule.payload()},
                                     rule.interface}};
  }
  co_return RouteMatch{"MATCH", {}};
}

}  // namespace skarn::app::router

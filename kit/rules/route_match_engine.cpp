/*
 * Predicts which rule a destination would hit without asking the running engine.
 * RouteDestination::parse() turns an address, a host name or a URL into a normalised host and an
 * optional port. assess() then takes the rules in order, has the engine's parser read each one and
 * lets judge() compare it with the destination. Only a rule that certainly does not apply is
 * passed over; the first that matches, or that cannot be decided here, ends the walk.
 */
#include "kit/rules/route_match_engine.h"

#include "kit/core/text.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <variant>

#include "skarn-lib/config/rules/rule_line_parser.h"

namespace kit {
namespace {

namespace rule = skarn::config::rule;

std::optional<std::uint16_t> route_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "80x", port 0 and numbers above 65535 are all refused. The range test
  // has to precede the cast, which would otherwise cut the number to 16 bits.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_route_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Bytes since the last dot. Zero at a dot or at the end means an empty label, so ".example.com"
  // and "a..b" fail, while a single label such as "localhost" passes.
  std::size_t label = 0;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(u) || c == '-' || c == '_' || u >= 0x80) || ++label > 63) return false;
  }
  return label > 0;
}

// skips is the one verdict that lets the walk continue. The two needs verdicts stop it, because a
// rule that might apply hides whatever comes after it.
enum class RuleVerdict { matches, skips, needsRuntime, needsPort };

RuleVerdict judge(const skarn::config::ParsedRule& parsed, const RouteDestination& d) {
  return std::visit(
      [&](const auto& body) -> RuleVerdict {
        using T = std::decay_t<decltype(body)>;
        // An address never matches a rule about names. d.host is already in lower case, so the
        // tests below convert only the rule's side.
        auto domain_rule = [&](auto&& test) {
          if (d.isIP) return RuleVerdict::skips;
          return test(d.host) ? RuleVerdict::matches : RuleVerdict::skips;
        };
        if constexpr (std::is_same_v<T, rule::Domain>) {
          return domain_rule([&](const std::string& h) { return h == ascii_lower(body.domain); });
        } else if constexpr (std::is_same_v<T, rule::DomainSuffix>) {
          return domain_rule([&](const std::string& h) {
            const std::string s = ascii_lower(body.suffix);
            // For suffix "example.com" the host "cdn.example.com" has a dot at 15 - 11 - 1 = 3 and
            // matches. "badexample.com" has a 'd' at 14 - 11 - 1 = 2 and does not.
            return h == s || (h.size() > s.size() && h.ends_with(s) && h[h.size() - s.size() - 1] == '.');
          });
        } else if constexpr (std::is_same_v<T, rule::DomainKeyword>) {
          return domain_rule(
              [&](const std::string& h) { return h.find(ascii_lower(body.keyword)) != std::string::npos; });
        } else if constexpr (std::is_same_v<T, rule::IpCidr>) {
          // A name would first have to be resolved to compare it with a network. With no_resolve
          // the rule does not ask for that, so it cannot apply to a name.
          if (!d.isIP) return body.no_resolve ? RuleVerdict::skips : RuleVerdict::needsRuntime;
          boost::system::error_code ec;
          const auto address = boost::asio::ip::make_address(d.host, ec);
          return !ec && body.net.contains(address) ? RuleVerdict::matches : RuleVerdict::skips;
        } else if constexpr (std::is_same_v<T, rule::GeoIp>) {
          if (!d.isIP && body.no_resolve) return RuleVerdict::skips;
          return RuleVerdict::needsRuntime;  // the country database
        } else if constexpr (std::is_same_v<T, rule::GeoSite>) {
          // Which names a category holds is not known here, so for a name the verdict stays open.
          return d.isIP ? RuleVerdict::skips : RuleVerdict::needsRuntime;
        } else if constexpr (std::is_same_v<T, rule::DstPort>) {
          // A missing port is reported separately from needsRuntime, so that the user can add one
          // and ask again.
          if (!d.port) return RuleVerdict::needsPort;
          return *d.port == body.port ? RuleVerdict::matches : RuleVerdict::skips;
        } else if constexpr (std::is_same_v<T, rule::Match>) {
          return RuleVerdict::matches;
        } else {
          // Regular expressions, sources, processes, apps, networks, rule
          // providers and logic rules: the running engine decides.
          return RuleVerdict::needsRuntime;
        }
      },
      parsed.body);
}

}  // namespace

std::optional<RouteDestination> RouteDestination::parse(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  RouteDestination d;
  std::optional<std::uint16_t> default_port;
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = ascii_lower(text.substr(0, scheme_end));
    // Other schemes are accepted too but bring no default port.
    if (scheme == "http" || scheme == "ws") default_port = 80;
    else if (scheme == "https" || scheme == "wss") default_port = 443;
    text.remove_prefix(scheme_end + 3);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    // Brackets set an IPv6 address apart from its port: "[2001:db8::1]:443" gives the host between
    // them and port 443. After the bracket only a colon and a valid port may follow.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      d.port = route_port(rest.substr(1));
      if (!d.port) return std::nullopt;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon separates host and port. Several without brackets, as in "2001:db8::1",
    // belong to the address, and the text stays whole.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    d.port = route_port(text.substr(colon + 1));
    if (!d.port) return std::nullopt;
  }
  if (!d.port) d.port = default_port;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    d.isIP = true;
    d.host = address.is_v6() && address.to_v6().is_v4_mapped()
                 ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string()
                 : address.to_string();
    return d;
  }
  std::string name = ascii_lower(host);
  // One final dot is removed; a second would leave an empty label, which the check below refuses.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!is_route_host_name(name)) return std::nullopt;
  d.host = std::move(name);
  return d;
}

RouteMatchAssessment RouteMatchEngine::assess(std::string_view destination,
                                              const std::vector<RuleConfigurationSummary>& rules,
                                              std::optional<std::int64_t> totalRuleCount) {
  using Outcome = RouteMatchAssessment::Outcome;
  const auto d = RouteDestination::parse(destination);
  if (!d) return {Outcome::invalidDestination, std::nullopt, std::nullopt};
  for (const RuleConfigurationSummary& r : rules) {
    // These views point into r.options, which stays in place while the rule is parsed and judged.
    std::vector<std::string_view> options(r.options.begin(), r.options.end());
    auto parsed = skarn::config::parse_rule_parts(r.kind, r.payload.value_or(""), r.target, options);
    // A line the engine refuses never routes; the engine would not start
    // with it, so the preview cannot say what happens.
    if (!parsed.ok()) return {Outcome::undecidable, std::nullopt, r.number};
    switch (judge(*parsed, *d)) {
      // The rule itself is returned with its number. The undecided outcomes carry just the number
      // of the rule that stopped the walk.
      case RuleVerdict::matches: return {Outcome::match, RouteMatchResult{r, r.number}, std::nullopt};
      case RuleVerdict::needsRuntime: return {Outcome::undecidable, std::nullopt, r.number};
      case RuleVerdict::needsPort: return {Outcome::needsPort, std::nullopt, r.number};
      case RuleVerdict::skips: break;
    }
  }
  // Rules the preview was not given may still decide.
  if (totalRuleCount && *totalRuleCount > static_cast<std::int64_t>(rules.size()))
    return {Outcome::undecidable, std::nullopt, std::nullopt};
  // Without a total count, the given rules are taken to be the full list.
  return {Outcome::noMatch, std::nullopt, std::nullopt};
}

}  // namespace kit

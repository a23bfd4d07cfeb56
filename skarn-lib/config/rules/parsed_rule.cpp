/*
 * Reads a parsed rule back as text and flags, working only from the alternative that body holds.
 * The three methods change nothing and do not call each other, so they can be used in any order.
 */
#include "skarn-lib/config/rules/parsed_rule.h"
#include "skarn-lib/common/overloaded.h"

#include <fmt/format.h>

namespace skarn::config {

std::string_view ParsedRule::kind_word() const {
  // Indexed by the variant's position, so the words must stay in the order of RuleBody: IpCidr is
  // alternative 6 and gives "IP-CIDR", also for a rule written as IP-CIDR6. The last entry only
  // fills the place of Logical, answered from op below.
  static constexpr std::string_view kWords[] = {
      "DOMAIN",      "DOMAIN-SUFFIX", "DOMAIN-REGEX", "DOMAIN-KEYWORD",     "GEOIP",
      "GEOSITE",     "IP-CIDR",       "SRC-IP-CIDR",  "SRC-PORT",           "DST-PORT",
      "PROCESS-NAME", "PROCESS-PATH", "PROCESS-PATH-REGEX", "VESK-APP",     "RULE-SET",
      "MATCH",       "NETWORK",       ""};
  // This view points into the rule itself, so it must not outlive the rule or a change of its
  // body.
  if (auto* logical = std::get_if<rule::Logical>(&body)) return logical->op;
  return kWords[body.index()];
}

std::string ParsedRule::payload() const {
  using namespace rule;
  return std::visit(
      Overloaded{
          [](const Domain& r) { return r.domain; },
          [](const DomainSuffix& r) { return r.suffix; },
          [](const DomainRegex& r) { return r.regex.source; },
          [](const DomainKeyword& r) { return r.keyword; },
          [](const GeoIp& r) { return r.country_code; },
          [](const GeoSite& r) { return r.site; },
          [](const IpCidr& r) { return r.net.to_string(); },
          [](const SrcIpCidr& r) { return r.net.to_string(); },
          [](const SrcPort& r) { return std::to_string(r.port); },
          [](const DstPort& r) { return std::to_string(r.port); },
          [](const ProcessName& r) { return r.name; },
          [](const ProcessPath& r) { return r.path; },
          [](const ProcessPathRegex& r) { return r.regex.source; },
          [](const VeskApp& r) {
            // The ";" stays even when one side is absent: a path of "/bin/x" alone gives
            // ";/bin/x".
            return fmt::format("{};{}", r.bundle_id.value_or(""), r.path.value_or(""));
          },
          [](const RuleSet& r) { return r.provider; },
          [](const Match&) { return std::string(); },
          [](const Network& r) { return std::string(r.network == RuleNetwork::Tcp ? "TCP" : "UDP"); },
          [](const Logical& r) { return r.expression; },
      },
      body);
}

bool ParsedRule::no_resolve() const {
  if (auto* r = std::get_if<rule::GeoIp>(&body)) return r->no_resolve;
  if (auto* r = std::get_if<rule::IpCidr>(&body)) return r->no_resolve;
  if (auto* r = std::get_if<rule::SrcIpCidr>(&body)) return r->no_resolve;
  return false;
}

}  // namespace skarn::config

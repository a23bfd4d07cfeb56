#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "skarn-lib/config/internal/ip_net.h"
#include "skarn-lib/config/rules/rule_regex.h"

namespace skarn::config {

enum class RuleNetwork { Tcp, Udp };

namespace rule {
struct Domain { std::string domain; };
struct DomainSuffix { std::string suffix; };
struct DomainRegex { RuleRegex regex; };
struct DomainKeyword { std::string keyword; };
struct GeoIp { std::string country_code; bool no_resolve = false; };
struct GeoSite { std::string site; };
// IP-CIDR and IP-CIDR6 are one kind: either word accepts either family.
struct IpCidr { IpNet net; bool no_resolve = false; };
struct SrcIpCidr { IpNet net; bool no_resolve = false; };
struct SrcPort { uint16_t port = 0; };
struct DstPort { uint16_t port = 0; };
struct ProcessName { std::string name; };
struct ProcessPath { std::string path; };
struct ProcessPathRegex { RuleRegex regex; };
// An application identity: bundle identifier and/or executable path.
struct VeskApp {
  std::optional<std::string> bundle_id;
  std::optional<std::string> path;
};
struct RuleSet { std::string provider; };
struct Match {};
struct Network { RuleNetwork network = RuleNetwork::Tcp; };
// AND, OR, NOT: the expression stays text; the router parses it.
struct Logical { std::string op; std::string expression; };
}  // namespace rule

// In the order that numbers the kinds.
using RuleBody = std::variant<rule::Domain, rule::DomainSuffix, rule::DomainRegex,
                              rule::DomainKeyword, rule::GeoIp, rule::GeoSite, rule::IpCidr,
                              rule::SrcIpCidr, rule::SrcPort, rule::DstPort, rule::ProcessName,
                              rule::ProcessPath, rule::ProcessPathRegex, rule::VeskApp,
                              rule::RuleSet, rule::Match, rule::Network, rule::Logical>;

// One routing rule of the profile's `rules` list.
struct ParsedRule {
  std::optional<std::string> interface;  // from the option "interface="
  std::string target;                    // outbound or group name
  RuleBody body;

  // The canonical kind word ("DOMAIN", "IP-CIDR", "AND" ...).
  std::string_view kind_word() const;
  // The payload as text (empty for MATCH).
  std::string payload() const;
  bool no_resolve() const;
};

}  // namespace skarn::config

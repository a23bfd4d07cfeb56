/*
 * Derives the rules to offer from the destination of one connection. The text is tried as an IPv4
 * address, then as an IPv6 address, and what is neither is handled as a host name. Whatever is
 * built then passes through the custom rule validator, which removes the candidates it refuses.
 */
#include "kit/rules/connection_destination_rule_planner.h"

#include <arpa/inet.h>

#include <algorithm>

#include "kit/core/text.h"
#include "kit/rules/custom_rule_validator.h"

namespace kit {

std::vector<ConnectionDestinationRuleCandidate> ConnectionDestinationRulePlanner::candidates(
    std::string_view destination) {
  using K = CustomRuleKind;
  std::string host(trim_whitespace(destination));
  // The size test leaves a bare "[]" alone, which later fails as a name without a dot.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {};
  std::vector<ConnectionDestinationRuleCandidate> out;
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) {
    out.push_back({K::ipCIDR, host + "/32", true});
  } else if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
    out.push_back({K::ipCIDR6, host + "/128", true});
  } else {
    host = ascii_lower(host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.find('.') == std::string::npos) return {};
    out.push_back({K::domain, host, false});
    // The parent made of the last two labels ("cdn.example.com" gives
    // "example.com"); a two-label name is its own suffix.
    const auto last = host.rfind('.');
    // For "cdn.example.com" last is 11 and secondLast 3, so the suffix starts at 4. With a dot at
    // 0, last - 1 would wrap round and find the same dot again, hence the separate case.
    const auto secondLast = last == 0 ? std::string::npos : host.rfind('.', last - 1);
    out.push_back({K::domainSuffix, secondLast == std::string::npos ? host : host.substr(secondLast + 1), false});
  }
  // Names have only been checked for a dot so far, so one such as "a..b" is dropped here. The
  // direct target merely fills the parameter, as the kind and value are what is being tested.
  std::erase_if(out, [](const ConnectionDestinationRuleCandidate& c) {
    return !CustomRuleValidator::validate(c.kind, c.value, CustomRuleTarget::direct()).valid;
  });
  return out;
}

}  // namespace kit

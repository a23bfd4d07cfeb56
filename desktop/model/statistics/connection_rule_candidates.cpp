/*
 * Derives rule suggestions from a connection's destination: a single-host range for a literal
 * address, or the exact name and its two-label parent for a host name.
 */
#include "desktop/model/statistics/connection_rule_candidates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace app {

std::vector<ConnectionRuleCandidate> connection_rule_candidates(std::string destination) {
  // Brackets come off first because inet_pton() rejects "[::1]".
  if (destination.size() > 2 && destination.front() == '[' && destination.back() == ']') {
    destination = destination.substr(1, destination.size() - 2);
  }
  if (destination.empty()) return {};
  unsigned char address[16];
  if (inet_pton(AF_INET, destination.c_str(), address) == 1) {
    return {{kit::CustomRuleKind::ipCIDR, destination + "/32", true}};
  }
  if (inet_pton(AF_INET6, destination.c_str(), address) == 1) {
    return {{kit::CustomRuleKind::ipCIDR6, destination + "/128", true}};
  }
  std::string host = destination;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!host.empty() && host.back() == '.') host.pop_back();
  // A name without a dot, such as "localhost", gets no candidate.
  if (host.find('.') == std::string::npos) return {};
  std::vector<ConnectionRuleCandidate> out{{kit::CustomRuleKind::domain, host, false}};
  // The parent made of the last two labels ("cdn.example.com" gives
  // "example.com"); a two-label name is its own suffix.
  const auto last = host.rfind('.');
  // For ".com" last is 0, and last - 1 would wrap to npos, making rfind() find that same dot
  // again.
  const auto secondLast = last == 0 ? std::string::npos : host.rfind('.', last - 1);
  out.push_back({kit::CustomRuleKind::domainSuffix, secondLast == std::string::npos ? host : host.substr(secondLast + 1),
                 false});
  return out;
}

}  // namespace app

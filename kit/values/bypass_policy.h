#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"

namespace kit {

// One destination that bypasses the tunnel: an IPv4 or IPv6 network, or a
// domain with its subdomains.
struct BypassRule {
  enum class Kind : std::uint8_t { ipv4Network = 1, ipv6Network = 2, domain = 3 };

  std::string id;
  Kind kind = Kind::ipv4Network;
  // Canonical text: "10.0.0.0/8", "fd00::/8" or "example.com".
  std::string destination;

  // Reads a user's text: an address (a host network), an address with a
  // prefix length, or a domain name; the network's host bits are cleared and
  // a domain is lower-cased. Fails with "invalidBypassRule".
  static Result<BypassRule> parse(std::string_view text, std::string id);

  bool operator==(const BypassRule&) const = default;
};

struct BypassPolicy {
  static constexpr std::size_t kMaximumRules = 256;

  std::vector<BypassRule> rules;

  static BypassPolicy empty() { return {}; }
  // A copy with the rule appended; "duplicateBypassRule" when its
  // destination or id is already there.
  Result<BypassPolicy> adding(BypassRule rule) const;
  BypassPolicy removing(std::string_view id) const;
  // Checks every rule again (a stored or decoded policy is outside input).
  Result<BypassPolicy> validated() const;

  bool operator==(const BypassPolicy&) const = default;
};

}  // namespace kit

/*
 * Turns user text into canonical bypass rules and keeps them in a policy without duplicates.
 * Parsing tries an IP address first and a domain second, and the canonical text lets adding
 * compare destinations as plain strings. Policies are changed by copy, and validated rebuilds one
 * through the same parse and add steps.
 */
#include "kit/values/bypass_policy.h"

#include "kit/core/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace kit {
namespace {

Error invalid_bypass_policy(std::string_view text) {
  return make_error("invalidBypassRule",
                    "\"" + std::string(text) + "\" is not an IP address, a network or a domain name.");
}

bool valid_domain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The bound is inclusive so that a name ending in a dot yields one last empty label and is
  // refused.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

Result<BypassRule> BypassRule::parse(std::string_view raw, std::string id) {
  auto text = trim_whitespace(raw);
  if (text.empty() || id.empty()) return invalid_bypass_policy(raw);

  auto slash = text.find('/');
  std::string address(text.substr(0, slash));
  std::optional<int> prefix;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    int value = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must use up all the text after the slash, so "8x" and an empty prefix fail. A
    // negative number gets through here and is caught by the range check.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return invalid_bypass_policy(raw);
    prefix = value;
  }

  std::uint8_t buf[16];
  BypassRule rule;
  rule.id = std::move(id);
  int family = 0;
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1) family = AF_INET;
  else if (::inet_pton(AF_INET6, address.c_str(), buf) == 1) family = AF_INET6;
  if (family != 0) {
    const int bits = family == AF_INET ? 32 : 128;
    const int length = prefix.value_or(bits);
    if (length < 0 || length > bits) return invalid_bypass_policy(raw);
    for (int i = 0; i < bits / 8; ++i) {
      int keep = std::clamp(length - i * 8, 0, 8);
      buf[i] &= static_cast<std::uint8_t>(0xFF00 >> keep);
    }
    char out[INET6_ADDRSTRLEN];
    ::inet_ntop(family, buf, out, sizeof out);
    rule.kind = family == AF_INET ? Kind::ipv4Network : Kind::ipv6Network;
    rule.destination = std::string(out) + "/" + std::to_string(length);
    return rule;
  }
  // A prefix length has no meaning for a domain, so "example.com/24" is refused.
  if (prefix) return invalid_bypass_policy(raw);
  std::string domain(address);
  // A rule covers subdomains anyway, so the wildcard is dropped: "*.Example.com." ends up as
  // "example.com".
  if (domain.rfind("*.", 0) == 0) domain.erase(0, 2);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!valid_domain(domain)) return invalid_bypass_policy(raw);
  rule.kind = Kind::domain;
  rule.destination = std::move(domain);
  return rule;
}

Result<BypassPolicy> BypassPolicy::adding(BypassRule rule) const {
  for (const auto& existing : rules) {
    if (existing.destination == rule.destination || existing.id == rule.id) {
      return make_error("duplicateBypassRule", rule.destination + " is already bypassed.");
    }
  }
  if (rules.size() >= kMaximumRules) {
    return make_error("tooManyBypassRules", "At most " + std::to_string(kMaximumRules) + " destinations can bypass the tunnel.");
  }
  BypassPolicy out = *this;
  out.rules.push_back(std::move(rule));
  return out;
}

BypassPolicy BypassPolicy::removing(std::string_view id) const {
  BypassPolicy out;
  for (const auto& rule : rules)
    if (rule.id != id) out.rules.push_back(rule);
  return out;
}

Result<BypassPolicy> BypassPolicy::validated() const {
  BypassPolicy out;
  for (const auto& rule : rules) {
    KIT_TRY(auto parsed, BypassRule::parse(rule.destination, rule.id));
    if (parsed != rule) return invalid_bypass_policy(rule.destination);
    // Adding to the growing copy applies the duplicate and count limits to stored rules too.
    KIT_TRY(out, out.adding(std::move(parsed)));
  }
  return out;
}

}  // namespace kit

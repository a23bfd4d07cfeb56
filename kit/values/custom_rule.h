#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/error.h"

namespace kit {

enum class CustomRuleKind : std::uint8_t {
  domainSuffix,
  domain,
  domainKeyword,
  ipCIDR,
  ipCIDR6,
  geoIP,
  geoSite,
  dstPort,
  application,
};

inline constexpr std::array<CustomRuleKind, 9> kAllCustomRuleKinds = {
    CustomRuleKind::domainSuffix, CustomRuleKind::domain, CustomRuleKind::domainKeyword,
    CustomRuleKind::ipCIDR,       CustomRuleKind::ipCIDR6, CustomRuleKind::geoIP,
    CustomRuleKind::geoSite,      CustomRuleKind::dstPort, CustomRuleKind::application};

// The rule line keyword of a kind ("DOMAIN-SUFFIX", ..., "VESK-APP").
std::string_view custom_rule_kind_text(CustomRuleKind kind);
std::optional<CustomRuleKind> custom_rule_kind_from_text(std::string_view text);

// Where a matching connection goes: DIRECT, REJECT or a named group.
struct CustomRuleTarget {
  enum class Kind : std::uint8_t { direct, reject, named };
  Kind kind = Kind::direct;
  std::string name;  // for named targets

  static CustomRuleTarget direct() { return {Kind::direct, {}}; }
  static CustomRuleTarget reject() { return {Kind::reject, {}}; }
  static CustomRuleTarget named(std::string n) { return {Kind::named, std::move(n)}; }
  std::string rawString() const;
  static CustomRuleTarget from_raw(std::string_view raw);

  bool operator==(const CustomRuleTarget&) const = default;
};

struct CustomRule {
  std::string id;
  CustomRuleKind kind = CustomRuleKind::domainSuffix;
  std::string value;
  CustomRuleTarget target;
  bool noResolve = false;
  bool isEnabled = true;
  std::string comment;

  // The engine's rule line: "DOMAIN-SUFFIX,example.com,DIRECT[,no-resolve]".
  std::string toSkarnString() const;
  // Reads one rule line; "invalidCustomRule" with the reason.
  static Result<CustomRule> parse(std::string_view line, std::string id);

  bool operator==(const CustomRule&) const = default;
};

}  // namespace kit

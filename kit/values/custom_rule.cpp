/*
 * Turns custom routing rules into comma-separated rule lines and back. parse splits a line at its
 * commas, checks the parts in order and fills a CustomRule, while toSkarnString joins the same
 * fields again. Both directions go through one keyword table indexed by CustomRuleKind, and
 * targets go through from_raw and rawString. Every refusal carries the code invalidCustomRule with
 * a readable reason.
 */
#include "kit/values/custom_rule.h"

#include "kit/core/text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kit {
namespace {

// The order must match CustomRuleKind, because an enum value is used as the index and a found
// index is cast back to the enum.
constexpr std::array<std::string_view, 9> kKindTexts = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR",
                                                         "IP-CIDR6",      "GEOIP",  "GEOSITE",        "DST-PORT",
                                                         "VESK-APP"};

std::string trim(std::string_view s) { return std::string(trim_whitespace(s)); }

Error invalid_custom_rule(std::string why) { return make_error("invalidCustomRule", std::move(why)); }

}  // namespace

std::string_view custom_rule_kind_text(CustomRuleKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<CustomRuleKind> custom_rule_kind_from_text(std::string_view text) {
  std::string upper(text);
  // Taking unsigned char keeps bytes above 127 from reaching toupper as negative values, which it
  // does not accept.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (std::size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == upper) return static_cast<CustomRuleKind>(i);
  return std::nullopt;
}

std::string CustomRuleTarget::rawString() const {
  switch (kind) {
    case Kind::direct: return "DIRECT";
    case Kind::reject: return "REJECT";
    case Kind::named: return name;
  }
  return "DIRECT";
}

CustomRuleTarget CustomRuleTarget::from_raw(std::string_view raw) {
  // The comparison is case-sensitive, so "direct" becomes a named target.
  if (raw == "DIRECT") return direct();
  if (raw == "REJECT") return reject();
  return named(std::string(raw));
}

std::string CustomRule::toSkarnString() const {
  std::string out(custom_rule_kind_text(kind));
  out += ",";
  out += value;
  out += ",";
  out += target.rawString();
  if (noResolve) out += ",no-resolve";
  return out;
}

Result<CustomRule> CustomRule::parse(std::string_view line, std::string id) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto comma = line.find(',', start);
    // An empty piece is kept, so "DOMAIN,a,DIRECT," has four parts and fails at the option check.
    parts.push_back(trim(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() < 3 || parts.size() > 4) return invalid_custom_rule("A rule has a kind, a value and a target.");
  auto kind = custom_rule_kind_from_text(parts[0]);
  if (!kind) return invalid_custom_rule("\"" + parts[0] + "\" is not a rule kind.");
  if (parts[1].empty()) return invalid_custom_rule("The rule has no value.");
  if (parts[2].empty()) return invalid_custom_rule("The rule has no target.");
  CustomRule rule;
  rule.id = std::move(id);
  rule.kind = *kind;
  rule.value = parts[1];
  rule.target = CustomRuleTarget::from_raw(parts[2]);
  if (parts.size() == 4) {
    if (parts[3] != "no-resolve") return invalid_custom_rule("\"" + parts[3] + "\" is not a rule option.");
    rule.noResolve = true;
  }
  if (*kind == CustomRuleKind::dstPort) {
    auto v = rule.value;
    // The length limit comes before stoi so the number cannot overflow it; 70000 has five digits
    // and is refused by the range test.
    if (v.empty() || v.size() > 5 || !std::all_of(v.begin(), v.end(), ::isdigit) || std::stoi(v) < 1 ||
        std::stoi(v) > 65535)
      return invalid_custom_rule("\"" + v + "\" is not a port.");
  }
  return rule;
}

}  // namespace kit

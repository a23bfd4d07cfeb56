/*
 * Checks custom rules and reads them from text, one at a time or as a pasted batch. A rule passes
 * three stages: its value against its kind, its target, and finally the whole rule line through
 * the engine's parser. The batch reader sends each rule line through the single-rule reader and
 * sorts the results into accepted rules and rejected lines with a reason. Nothing is kept between
 * calls.
 */
#include "kit/rules/custom_rule_validator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "kit/core/text.h"
#include "kit/values/active_profile.h"
#include "skarn-lib/config/internal/ip_net.h"
#include "skarn-lib/config/rules/rule_line_parser.h"
#include "skarn-lib/config/rules/vesk_app_payload.h"

namespace kit {
namespace {

bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // The cast matters: where char is signed, a non-ASCII byte is negative and would compare as
    // below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// A host name: dot-separated labels of letters, digits, '-' and '_' (and
// any non-ASCII byte, for internationalised names), 1 to 63 bytes each, no
// label starting or ending with '-', 253 bytes at most.
bool is_domain_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // start may equal the size, which gives a name ending in a dot one last, empty label, and that
  // label is refused. "a.b" runs twice: the label at 0 ends at dot 1, the label at 2 ends at the
  // size, 3.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    // The empty test must come first, as front() and back() need at least one byte.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // isalnum is only defined for values of unsigned char, so the byte is converted before the
      // call.
      const auto u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || c == '-' || c == '_' || u >= 0x80)) return false;
    }
    if (dot == name.size()) break;
    start = dot + 1;
  }
  return true;
}

// Checks the value alone and returns a message meant for the user. Emptiness and commas are
// settled before the switch, so no case has to handle them.
RuleValidationResult validate_value(CustomRuleKind kind, std::string_view value) {
  using K = CustomRuleKind;
  if (value.empty()) return RuleValidationResult::invalid("Enter a value for the rule.");
  // Commas separate the fields of a rule line, so one inside the value would shift the target and
  // the options.
  if (value.find(',') != std::string_view::npos) return RuleValidationResult::invalid("A rule value cannot contain commas.");
  switch (kind) {
    case K::domain:
    case K::domainSuffix:
      if (!is_domain_name(value)) return RuleValidationResult::invalid("Enter a domain such as example.com.");
      return RuleValidationResult::ok();
    case K::domainKeyword:
      // A keyword is matched anywhere in a name, so it need not be a whole label. The 253 bytes
      // are the longest name it could occur in.
      if (has_control_or_space(value) || value.size() > 253)
        return RuleValidationResult::invalid("Enter a keyword without spaces.");
      return RuleValidationResult::ok();
    case K::ipCIDR:
      if (!skarn::config::parse_ipv4_net(value).ok())
        return RuleValidationResult::invalid("Enter an IPv4 network such as 192.168.0.0/16.");
      return RuleValidationResult::ok();
    case K::ipCIDR6:
      if (!skarn::config::parse_ipv6_net(value).ok())
        return RuleValidationResult::invalid("Enter an IPv6 network such as 2001:db8::/32.");
      return RuleValidationResult::ok();
    case K::geoIP:
      if (value.size() < 2 || value.size() > 16 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        return RuleValidationResult::invalid("Enter a country code such as CN.");
      return RuleValidationResult::ok();
    case K::geoSite:
      // '!' and '@' let values such as "geolocation-!cn" and "category-ads-all@ads" through.
      // Whether the category exists is not checked here; a batch can do that through its rejection
      // callback.
      if (value.size() > 64 || !std::all_of(value.begin(), value.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '!' || c == '@' || c == ':';
          }))
        return RuleValidationResult::invalid("Enter a GeoSite category such as category-ads-all.");
      return RuleValidationResult::ok();
    case K::dstPort: {
      int port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole value has to be consumed, so "80x" fails although 80 was read. A number too
      // large for int sets ec, and "-1" parses but falls below the range.
      if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535)
        return RuleValidationResult::invalid("Enter a port from 1 to 65535.");
      return RuleValidationResult::ok();
    }
    case K::application:
      if (!skarn::config::parse_vesk_app_payload(value))
        return RuleValidationResult::invalid("This app cannot be used in a rule.");
      return RuleValidationResult::ok();
  }
  return RuleValidationResult::ok();
}

Error invalid_rule_error(std::string why) { return make_error("invalidCustomRule", std::move(why)); }

}  // namespace

RuleValidationResult CustomRuleValidator::validate(CustomRuleKind kind, std::string_view value,
                                                   const CustomRuleTarget& target) {
  // This overload needs no complete rule, which is how the destination planner can test a bare
  // kind and value. The engine's parser is left to the overload taking a rule.
  if (RuleValidationResult v = validate_value(kind, value); !v.valid) return v;
  if (target.kind == CustomRuleTarget::Kind::named) {
    const std::string_view name = target.name;
    // A group name becomes a field of the rule line, so a comma in it would split it in two. Outer
    // whitespace is refused rather than trimmed, so the caller's name is never altered.
    if (name.empty() || name.size() > 128 || name.find(',') != std::string_view::npos ||
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }) ||
        trim_whitespace(name) != name)
      return RuleValidationResult::invalid("Choose a policy group for the rule.");
  }
  return RuleValidationResult::ok();
}

RuleValidationResult CustomRuleValidator::validate(const CustomRule& rule) {
  // Runs before the line is built, so a bad value or target gets its specific message instead of
  // the parser's.
  if (RuleValidationResult v = validate(rule.kind, rule.value, rule.target); !v.valid) return v;
  // The engine reads the line the rule becomes exactly as it reads profiles.
  const std::string line = rule.toSkarnString();
  if (auto parsed = skarn::config::parse_rule_line(line); !parsed.ok()) {
    // Value and target have already passed, so with noResolve set the message names that option
    // rather than quoting the parser.
    if (rule.noResolve) return RuleValidationResult::invalid("no-resolve applies only to IP and GEOIP rules.");
    return RuleValidationResult::invalid("The rule cannot be read: " + parsed.error().text());
  }
  return RuleValidationResult::ok();
}

Result<CustomRule> parse_custom_rule(std::string_view line, std::string id, std::string comment) {
  KIT_TRY(CustomRule rule, CustomRule::parse(trim_whitespace(line), std::move(id)));
  rule.comment = std::move(comment);
  if (RuleValidationResult v = CustomRuleValidator::validate(rule); !v.valid) return invalid_rule_error(v.message);
  return rule;
}

CustomRuleBatchReport parse_custom_rule_batch(
    std::string_view text, const CustomRuleTarget& defaultTarget,
    const std::function<std::optional<std::string>(const CustomRule&)>& rejection) {
  CustomRuleBatchReport report;
  std::set<std::string> seen;
  // number counts every line, blank ones and comments included, so a rejected line can be found in
  // the pasted text. rules counts rule lines only, refused and repeated ones too, and is what the
  // limit applies to.
  std::int64_t number = 0;
  std::size_t rules = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_whitespace(text.substr(start, end - start));
    ++number;
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.rfind("//", 0) == 0) {
      if (end == text.size()) break;
      continue;
    }
    // The 501st rule line ends the reading, and the results gathered up to then are still
    // returned.
    if (++rules > CustomRuleBatchReport::kMaximumRules) {
      report.exceededLimit = true;
      break;
    }
    // With DIRECT as the default target, "DOMAIN,example.com" has one comma and becomes
    // "DOMAIN,example.com,DIRECT". A line without a comma is passed on unchanged. The report keeps
    // the trimmed original, not this completed form.
    std::string full(line);
    // A kind and a value alone take the form's target.
    if (std::count(full.begin(), full.end(), ',') == 1) full += "," + defaultTarget.rawString();
    auto rule = parse_custom_rule(full, make_uuid());
    if (!rule.ok()) {
      // Rules are compared by the line they become, not by id, since each one has just been given
      // a new id. The test comes before the callback, so a repeated rule is not put to it again.
      report.rejected.push_back({number, std::string(line), rule.error().description});
    } else if (!seen.insert(rule->toSkarnString()).second) {
      // An empty callback refuses nothing.
      report.rejected.push_back({number, std::string(line), "The same rule appears earlier in the list."});
    } else if (auto why = rejection ? rejection(*rule) : std::nullopt) {
      report.rejected.push_back({number, std::string(line), *why});
    } else {
      report.accepted.push_back(std::move(*rule));
    }
    if (end == text.size()) break;
  }
  return report;
}

Error custom_rule_batch_without_rules() {
  return make_error("noCustomRules", "The text holds no rule. Enter one rule per line, such as DOMAIN-SUFFIX,example.com,DIRECT.");
}

std::vector<CustomRuleKind> editable_custom_rule_kinds() {
  std::vector<CustomRuleKind> out;
  // Goes through the full list of kinds, so its order is kept and a kind added there is offered
  // too.
  for (CustomRuleKind k : kAllCustomRuleKinds)
    if (k != CustomRuleKind::application) out.push_back(k);
  return out;
}

}  // namespace kit

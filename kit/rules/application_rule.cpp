/*
 * Converts between an app identity, made of a bundle identifier, an executable path or both, and
 * the payload text of an application rule. payload() writes that text and decode() reads it
 * through the engine's own parser. make_application_rule() runs one after the other, so a rule
 * comes out only when the identity survives the round trip unchanged. matches() applies the same
 * identity to the source of a connection.
 */
#include "kit/rules/application_rule.h"

#include <cctype>

#include "kit/rules/custom_rule_validator.h"
#include "skarn-lib/config/rules/vesk_app_payload.h"

namespace kit {
namespace {

// Percent-encodes what would break the rule line or the payload: the
// separators, '%', spaces and control bytes.
std::string encode_application_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7F || c == '%' || c == ',' || c == ';' || c == '(' || c == ')') {
      out += '%';
      // High half first, so a space (0x20) becomes "%20" and ';' (0x3B) "%3B". '%' is itself
      // encoded, so a path that really holds "%20" is written "%2520" and reads back as it was.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::optional<ApplicationRuleMatch> ApplicationRuleMatch::decode(std::string_view payload) {
  auto app = skarn::config::parse_vesk_app_payload(payload);
  if (!app) return std::nullopt;
  return ApplicationRuleMatch{app->bundle_id, app->path};
}

std::string ApplicationRuleMatch::payload() const {
  // The ';' is written even when one side is missing: an identifier alone gives "com.example.app;"
  // and a path alone starts with ';'. The identifier is not encoded, so one with a comma is left
  // for the validator to refuse.
  return bundleIdentifier.value_or("") + ";" + encode_application_path(bundlePath.value_or(""));
}

bool ApplicationRuleMatch::matches(const std::optional<std::string>& identifier,
                                   const std::optional<std::string>& path) const {
  // As the engine matches: an identifier covers its sub-identifiers, a path
  // the files below it.
  auto within = [](const std::string& value, const std::string& prefix, char separator) {
    // The byte after the prefix must be the separator, so "com.example.app" covers
    // "com.example.app.helper" but not "com.example.apple". The size test comes first and keeps
    // that index in range.
    return value == prefix ||
           (value.size() > prefix.size() && value.starts_with(prefix) && value[prefix.size()] == separator);
  };
  // Either identity is enough. One that is missing in the rule or in the connection does not
  // match.
  if (bundleIdentifier && identifier && within(*identifier, *bundleIdentifier, '.')) return true;
  return bundlePath && path && within(*path, *bundlePath, '/');
}

std::optional<CustomRule> make_application_rule(std::string id, std::optional<std::string> bundleIdentifier,
                                                std::optional<std::string> bundlePath, std::string displayName,
                                                CustomRuleTarget target, bool isEnabled) {
  // An empty string counts as not given, so two empty identities yield no rule.
  if (bundleIdentifier && bundleIdentifier->empty()) bundleIdentifier.reset();
  if (bundlePath && bundlePath->empty()) bundlePath.reset();
  if (!bundleIdentifier && !bundlePath) return std::nullopt;
  const ApplicationRuleMatch match{bundleIdentifier, bundlePath};
  CustomRule rule;
  rule.id = std::move(id);
  rule.kind = CustomRuleKind::application;
  rule.value = match.payload();
  rule.target = std::move(target);
  rule.isEnabled = isEnabled;
  rule.comment = std::move(displayName);
  // What the engine would not read back as the same app is no rule.
  if (!CustomRuleValidator::validate(rule).valid || ApplicationRuleMatch::decode(rule.value) != match)
    return std::nullopt;
  return rule;
}

}  // namespace kit

/*
 * Decides which connections a filter lets through, how connections and app rows are ordered, and
 * how rules and elapsed times read as text. A connection's app identity is first resolved to a
 * presentation, which the filter then uses for both the app choice and the text search. The search
 * also covers the rule text built here, so it finds rules by their displayed form. The duration
 * functions share one helper that returns nothing when the time span is out of range.
 */
#include "desktop/model/statistics/connection_filtering.h"

#include <QString>

#include <cmath>
#include <tuple>

#include "desktop/model/language/app_language_controller.h"
#include "kit/values/source_app_identity.h"

namespace app {
namespace {

// Goes through QString so that case is ignored beyond ASCII too. The length is passed along
// because a view need not end in a null character.
bool contains_ignoring_case(std::string_view text, const QString& needle) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).contains(needle, Qt::CaseInsensitive);
}

std::string_view trim_connection_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::uint64_t total_bytes(const kit::ConnectionTelemetry& c) { return c.uploadBytes + c.downloadBytes; }

}  // namespace

// When no identity can be made from the two values, the presentation keeps its default values.
SourceAppPresentation plain_source_app_presentation(const std::string& signingIdentifier,
                                                    const std::string& executablePath) {
  SourceAppPresentation out;
  if (auto identity = kit::SourceAppIdentity::make(signingIdentifier, executablePath)) {
    out.groupingKey = identity->groupingKey;
    out.displayName = identity->fallbackName;
  }
  return out;
}

// The lookup is case-sensitive, and a kind not in the table is returned as it came.
std::string rule_kind_display(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> kRuleKindNames = {
      {"Domain", "DOMAIN"},         {"DomainSuffix", "DOMAIN-SUFFIX"},   {"DomainKeyword", "DOMAIN-KEYWORD"},
      {"DomainRegex", "DOMAIN-REGEX"}, {"GeoIP", "GEOIP"},               {"GeoSite", "GEOSITE"},
      {"IPCIDR", "IP-CIDR"},        {"Port", "PORT"},                    {"RuleSet", "RULE-SET"},
      {"Match", "MATCH"},           {"Network", "NETWORK"},              {"ProcessName", "PROCESS-NAME"},
      {"ProcessPath", "PROCESS-PATH"}, {"ProcessPathRegex", "PROCESS-PATH-REGEX"}};
  auto it = kRuleKindNames.find(kind);
  return std::string(it == kRuleKindNames.end() ? kind : it->second);
}

// "DomainSuffix" with payload " example.com " gives "DOMAIN-SUFFIX example.com"; a blank payload
// leaves the kind alone, without a trailing space.
std::string matched_rule_text(const kit::ConnectionTelemetry& connection) {
  std::string text = rule_kind_display(connection.rule);
  auto payload = trim_connection_blanks(connection.rulePayload);
  if (!payload.empty()) text += " " + std::string(payload);
  return text;
}

bool ConnectionFilter::matches(const ConnectionTableItem& item, const SourceAppLookup& lookup) const {
  const auto& c = item.connection;
  // An empty lookup function is allowed: the presentation then comes from the identifier and path
  // alone.
  return matches(c, lookup ? lookup(c.sourceSigningIdentifier, c.sourceExecutablePath)
                           : plain_source_app_presentation(c.sourceSigningIdentifier, c.sourceExecutablePath));
}

// Outlet, app and search text must all agree, while the text needs to occur in just one of the
// searched fields. An unset app or an empty search text does not restrict anything.
bool ConnectionFilter::matches(const kit::ConnectionTelemetry& c, const SourceAppPresentation& presentation) const {
  if (!passes(outlet, classify_outlet(c.chain))) return false;
  if (app && presentation.key() != app->key) return false;
  if (searchText.empty()) return true;
  const QString needle = QString::fromStdString(searchText);
  // The rule is searched in its raw and displayed forms, so both "IPCIDR" and "IP-CIDR" find it.
  // The joined text also lets one search span kind and payload, as in "RULE-SET ads".
  return contains_ignoring_case(presentation.displayName, needle) || contains_ignoring_case(c.destination, needle) ||
         contains_ignoring_case(c.rule, needle) || contains_ignoring_case(matched_rule_text(c), needle) ||
         contains_ignoring_case(c.rulePayload, needle) || contains_ignoring_case(c.chain, needle);
}

bool ConnectionFilter::connectionOrder(const ConnectionTableItem& a, const ConnectionTableItem& b) const {
  return connectionOrder(a.connection, b.connection);
}

bool ConnectionFilter::connectionOrder(const kit::ConnectionTelemetry& a, const kit::ConnectionTelemetry& b) const {
  if (sort == ConnectionSort::destination) {
    if (const int order = standard_compare(a.destination, b.destination); order != 0) return order < 0;
  } else if (total_bytes(a) != total_bytes(b)) {
    // The operands are reversed to put the largest total first.
    return total_bytes(b) < total_bytes(a);
  }
  // Ties (idle connections, one destination) keep one order from poll to
  // poll: the engine lists its connections in no fixed order. The oldest
  // first, then by what tells them apart.
  return std::tie(a.startedAtUnixMilliseconds, a.destinationPort, a.chain, a.sourceExecutablePath, a.rule) <
         std::tie(b.startedAtUnixMilliseconds, b.destinationPort, b.chain, b.sourceExecutablePath, b.rule);
}

// Rows with equal names or equal totals compare as equivalent, as there is no further tie-break
// here.
bool ConnectionFilter::appRowOrder(const ConnectionAppRow& a, const ConnectionAppRow& b) const {
  if (sort == ConnectionSort::destination) return standard_compare(a.app.displayName, b.app.displayName) < 0;
  return b.uploadTotal + b.downloadTotal < a.uploadTotal + a.downloadTotal;
}

std::optional<std::string> elapsed_text(double nowSeconds, double startSeconds) {
  // Truncation goes towards zero, so a start less than a second ahead of now still counts as zero
  // elapsed; one second or more ahead gives no text.
  const double seconds = std::trunc(nowSeconds - startSeconds);
  if (seconds < 0 || seconds > static_cast<double>(kLongestElapsedSeconds)) return std::nullopt;
  return AppLanguageController::formattedDuration(seconds, true).toStdString();
}

std::optional<std::string> connection_duration_text(const kit::ConnectionTelemetry& connection, kit::Date now) {
  // Dividing as double keeps the fraction until the difference is taken. From 1.9 s to 2.1 s is 0
  // whole seconds, whereas cutting both times first would give 1.
  const double start = static_cast<double>(connection.startedAtUnixMilliseconds) / 1000.0;
  return elapsed_text(static_cast<double>(kit::unix_ms(now)) / 1000.0, start);
}

std::optional<std::string> session_elapsed_text(bool connected, const std::optional<kit::Date>& connectedSince,
                                                kit::Date now) {
  // A start time left over after disconnecting yields no text, because both conditions must hold.
  if (!connectedSince || !connected) return std::nullopt;
  return elapsed_text(static_cast<double>(kit::unix_ms(now)) / 1000.0,
                      static_cast<double>(kit::unix_ms(*connectedSince)) / 1000.0);
}

std::optional<std::string> session_active_member_name(bool connected,
                                                      const std::map<std::string, kit::ProxySelectionState>& selections) {
  if (!connected) return std::nullopt;
  // The map iterates in key order, so with several selections the group whose name sorts first
  // wins; groups without one are passed over.
  for (const auto& [group, state] : selections) {
    if (state.selected) return state.selected;
  }
  return std::nullopt;
}

}  // namespace app

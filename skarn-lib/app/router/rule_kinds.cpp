/*
 * Answers, for one rule at a time, whether it matches a session, and gives the texts by which
 * rules are shown. The apply() methods only read the session and return false when it lacks what
 * they compare, such as a domain, an address or a source application. Destination rules on
 * addresses share session_address(), which the rule index uses as well. The index replaces several
 * of these methods with lookups, so a change to what one of them matches has to be made there too.
 */
#include "skarn-lib/app/router/rule_kinds.h"

#include <fmt/format.h>

#include <algorithm>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/utils/ascii.h"

namespace skarn::app::router {

namespace {
constexpr std::string_view kRuleKindsLog = "skarn::app::router::rules";

bool in_v4(const boost::asio::ip::address_v4& a, uint32_t network, unsigned prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Only the address
  // is masked, so network must have its host bits clear. For 0xac100000 and 12 the mask is
  // 0xfff00000: 0xac1f0001 is inside and 0xac200000 is not.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == network;
}

bool in_v6(const boost::asio::ip::address_v6& a, const boost::asio::ip::address_v6::bytes_type& network,
           unsigned prefix) {
  const auto bytes = a.to_bytes();
  unsigned i = 0;
  // Whole bytes are compared first, which leaves in prefix the 0 to 7 bits still to check in byte
  // i.
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (bytes[i] != network[i]) return false;
  }
  // Needed for more than speed: after a prefix of 128, i is 16 and the read below would pass the
  // end.
  if (prefix == 0) return true;
  // The cast drops what was shifted above the byte. For a prefix of 10 two bits are left, and the
  // mask is 0xc0.
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - prefix));
  return (bytes[i] & mask) == (network[i] & mask);
}

// A text without the separator comes back whole, and one that ends in it gives an empty view. The
// result points into the given text.
std::string_view after_last(std::string_view text, char separator) {
  auto at = text.rfind(separator);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}
}  // namespace

// An address resolved for the session goes before the destination's own. The result is empty when
// neither source yields one, and address rules then do not match.
std::optional<boost::asio::ip::address> session_address(const session::Session& session) {
  if (session.resolved_ip) return session.resolved_ip;
  if (const auto* ip = session.destination.ip()) return ip->ip;
  return session.destination.try_to_ip();
}

// The view points into the session and must not outlive it. It is empty when the destination is
// not a domain.
std::string_view destination_domain(const session::Session& session) {
  const auto* domain = session.destination.domain();
  return domain ? std::string_view(domain->name) : std::string_view();
}

// The index lowers keywords with this before adding them to its automaton, which compares byte for
// byte.
std::string lowered_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = utils::lower_ascii(c);
  return out;
}

DomainText::DomainText(std::string text) : text_(std::move(text)) {
  // A byte that lowering would change counts as a capital. The second copy is made only if there
  // is one, and text_ keeps the spelling as written.
  const bool capitals = std::any_of(text_.begin(), text_.end(), [](char c) { return utils::lower_ascii(c) != c; });
  if (capitals) lowered_ = lowered_name(text_);
}

bool is_private_address(boost::asio::ip::address address) {
  // An IPv4 address carried in IPv6 form is unwrapped first, so that it is judged by the IPv4
  // ranges below.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto a = address.to_v4();
    return in_v4(a, 0x0a000000, 8) || in_v4(a, 0x7f000000, 8) || in_v4(a, 0xac100000, 12) ||
           in_v4(a, 0xc0a80000, 16) || in_v4(a, 0xa9fe0000, 16);
  }
  const auto a = address.to_v6();
  // Parsed once, on the first call that gets this far. With prefix 7 the mask is 0xfe, so first
  // bytes 0xfc and 0xfd both match.
  static const auto kUnique = boost::asio::ip::make_address_v6("fc00::").to_bytes();
  static const auto kLinkLocal = boost::asio::ip::make_address_v6("fe80::").to_bytes();
  return in_v6(a, kUnique, 7) || a.is_loopback() || in_v6(a, kLinkLocal, 10);
}

std::string DomainRule::display() const { return fmt::format("{} domain {}", target(), domain_.written()); }
// Compares the whole name, byte for byte. The index answers the same question with one map lookup.
bool DomainRule::apply(const session::Session& session) const {
  const auto* domain = session.destination.domain();
  return domain && domain->name == key();
}

std::string DomainSuffixRule::display() const { return fmt::format("{} suffix {}", target(), suffix_.written()); }
bool DomainSuffixRule::apply(const session::Session& session) const {
  const auto* domain = session.destination.domain();
  return domain && has_domain_suffix(domain->name, key());
}

std::string DomainKeywordRule::display() const { return fmt::format("{} keyword {}", target(), keyword_.written()); }
bool DomainKeywordRule::apply(const session::Session& session) const {
  const auto* domain = session.destination.domain();
  // The keyword may sit anywhere in the name, even across a dot. An empty keyword is found in
  // every name, which the automaton mirrors by reading the output of its root state.
  return domain && domain->name.find(key()) != std::string::npos;
}

std::string DomainRegexRule::display() const { return fmt::format("{} regex {}", target(), regex_.source); }
// Returns a reference in either case, so a regex without a matcher yields one shared,
// default-built object. The index reads these texts to decide which names are worth running the
// expression on.
const config::RegexLiterals& DomainRegexRule::literals() const {
  static const config::RegexLiterals kNone;
  return regex_.matcher ? regex_.matcher->literals : kNone;
}
bool DomainRegexRule::apply(const session::Session& session) const {
  const auto* domain = session.destination.domain();
  return domain && regex_.partial_match(domain->name);
}

std::string GeoIpRule::display() const { return fmt::format("GeoIP({} - {})", target(), country_code_); }
bool GeoIpRule::apply(const session::Session& session) const {
  const auto address = session_address(session);
  if (!address) return false;
  // Comes before the database check, so PRIVATE works without a country database and in any letter
  // case.
  if (utils::iequals_ascii(country_code_, "PRIVATE")) return is_private_address(*address);
  if (!country_db_) {
    log::warn(kRuleKindsLog, "GeoIP lookup failed: MMDB not available. Maybe config.mmdb is not set?");
    return false;
  }
  auto country = country_db_->lookup_country(*address);
  return country.ok() && *country == country_code_;
}

std::string GeoSiteRule::display() const { return fmt::format("GeoSite({})", site_); }
bool GeoSiteRule::apply(const session::Session& session) const {
  const auto* domain = session.destination.domain();
  return domain && matcher_->matches(domain->name);
}

std::string IpCidrRule::display() const {
  return fmt::format("{} {} {}", target(), is_source_ ? "src" : "dst", net_.to_string());
}
std::string IpCidrRule::payload() const { return net_.to_string(); }
bool IpCidrRule::apply(const session::Session& session) const {
  // Source rules look only at the client's side and never match a transparent proxy session. They
  // need no destination address.
  if (is_source_) return session.kind != session::Type::TransparentProxy && net_.contains(session.source.ip);
  const auto address = session_address(session);
  return address && net_.contains(*address);
}

std::string PortRule::display() const {
  return fmt::format("{} {} port {}", target(), is_source_ ? "src" : "dst", port_);
}
bool PortRule::apply(const session::Session& session) const {
  // The same exception for transparent proxy sessions as in IpCidrRule::apply().
  if (is_source_) return session.kind != session::Type::TransparentProxy && session.source.port == port_;
  return session.destination.port() == port_;
}

std::string_view ProcessRule::type_name() const {
  switch (by_) {
    case By::Name: return "ProcessName";
    case By::Path: return "ProcessPath";
    case By::PathRegex: return "ProcessPathRegex";
  }
  return "ProcessName";
}
std::string ProcessRule::display() const { return fmt::format("{} process {}", target(), text_); }
bool ProcessRule::apply(const session::Session& session) const {
  if (!session.source_app) return false;
  const auto& app = *session.source_app;
  switch (by_) {
    case By::Name:
      // When a path is known it decides alone, and the identifier is not tried even if the name
      // differs. "/usr/bin/curl" gives "curl", and the identifier "com.example.tool" gives "tool".
      // RuleIndex::first_looked_up() derives the name in the same order.
      if (app.executable_path) return after_last(*app.executable_path, '/') == text_;
      if (app.signing_identifier) return after_last(*app.signing_identifier, '.') == text_;
      return false;
    case By::Path: return app.executable_path && *app.executable_path == text_;
    case By::PathRegex: return app.executable_path && regex_->partial_match(*app.executable_path);
  }
  return false;
}

std::string VeskAppRule::display() const { return fmt::format("{} app {}", target(), payload()); }
// The path goes before the bundle id: "/Applications/Foo.app" is shown as "Foo". With neither set
// the text is empty.
std::string VeskAppRule::payload() const {
  if (app_.path) {
    std::string_view last = after_last(*app_.path, '/');
    if (last.ends_with(".app")) last.remove_suffix(4);
    return std::string(last);
  }
  return app_.bundle_id.value_or("");
}
bool VeskAppRule::apply(const session::Session& session) const {
  if (!session.source_app) return false;
  const auto& app = *session.source_app;
  // Equal texts match, and so does a longer one whose next character is the separator:
  // "com.example.app" covers "com.example.app.helper" but not "com.example.apple". The size test
  // keeps the index within the value.
  auto within = [](const std::string& value, const std::string& prefix, char separator) {
    return value == prefix ||
           (value.size() > prefix.size() && value.starts_with(prefix) && value[prefix.size()] == separator);
  };
  // Either match is enough. If the identifier does not fit, the path is still tried, so that a
  // program inside the application's folder matches as well.
  if (app_.bundle_id && app.signing_identifier && within(*app.signing_identifier, *app_.bundle_id, '.')) return true;
  return app_.path && app.executable_path && within(*app.executable_path, *app_.path, '/');
}

std::string RuleSetRule::display() const { return fmt::format("{} rule-set {}", target(), provider_->name()); }
std::string MatchRule::display() const { return fmt::format("{} final", target()); }
std::string NetworkRule::display() const { return fmt::format("{} network {}", target(), payload()); }

}  // namespace skarn::app::router

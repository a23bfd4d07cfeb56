/*
 * Takes an install link apart into a subscription address and its host, stopping with an error at
 * the first step that fails. It checks the scheme and the action, looks through the query for the
 * address, decodes it once, and puts the result through the shared address check before cutting
 * out the host. Nothing is downloaded here; the caller gets a request with a fresh id.
 */
#include "kit/subscriptions/external_subscription_link.h"

#include <cctype>

#include "kit/core/text.h"
#include "kit/subscriptions/profile_subscription_client.h"
#include "kit/values/active_profile.h"

namespace kit {
namespace {

std::optional<std::string> link_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // The length test comes first, so the two digits are read only when they exist: "%41"
      // becomes "A", while "%4" and "%zz" refuse the whole text.
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return std::nullopt;
      const char hex[3] = {text[i + 1], text[i + 2], 0};
      out += static_cast<char>(std::strtol(hex, nullptr, 16));
      i += 2;
    } else {
      // A plus stands for a space in a query, so a literal plus has to arrive as %2B.
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

Error link_error(std::string code, std::string text) { return make_error(std::move(code), std::move(text)); }

Error invalid_link() {
  return link_error("externalSubscriptionLinkInvalid", "This link does not hold a subscription address.");
}

}  // namespace

Result<ExternalSubscriptionImportRequest> ExternalSubscriptionLinkParser::parse(std::string_view link) {
  link = trim_whitespace(link);
  const auto scheme_end = link.find("://");
  if (scheme_end == std::string_view::npos || ascii_lower(link.substr(0, scheme_end)) != "corvane")
    return invalid_link();
  std::string_view rest = link.substr(scheme_end + 3);
  const auto query_at = rest.find('?');
  // npos is the largest value, so min picks whichever delimiter exists: "subscribe?url=x" and
  // "subscribe/?url=x" both give "subscribe".
  std::string action = ascii_lower(rest.substr(0, std::min(query_at, rest.find('/'))));
  if (action != "install-config" && action != "subscribe" && action != "import-subscription") return invalid_link();
  if (query_at == std::string_view::npos) return invalid_link();
  std::string_view query = rest.substr(query_at + 1);
  // The query is split before decoding, so a # or & that belongs to the address must be written as
  // %23 or %26.
  query = query.substr(0, query.find('#'));
  std::optional<std::string> url;
  std::size_t start = 0;
  while (start <= query.size() && !url) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && ascii_lower(item.substr(0, eq)) == "url") {
      url = link_decoded(item.substr(eq + 1));
      if (!url) return invalid_link();
    }
    if (end == query.size()) break;
    start = end + 1;
  }
  if (!url) return invalid_link();
  const std::string address(trim_whitespace(*url));
  if (auto refused = subscription_address_error(address)) {
    if (refused->code == "insecureSubscriptionURL")
      return link_error("externalSubscriptionLinkInsecure",
                        "This link asks for a subscription over an unencrypted connection. Only https "
                        "subscriptions can be added, because a subscription carries node passwords.");
    return invalid_link();
  }
  std::string_view host = std::string_view(address).substr(8);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    // Keeps the brackets, so "[::1]:443" gives "[::1]". Without a closing bracket npos + 1 wraps
    // to 0, and the empty host is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return invalid_link();
  return ExternalSubscriptionImportRequest{make_uuid(), address, ascii_lower(host)};
}

}  // namespace kit

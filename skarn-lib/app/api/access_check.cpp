/*
 * Decides whether an API request may pass: refuse() returns the response to send instead, or
 * nullopt to let it through. With a secret set, the request must prove it knows the secret, in the
 * Authorization header or a WebSocket's query, apart from the exempt cases in authorized().
 * Without one, the Host header is checked against local names, IP literals and the hosts of the
 * configured origins.
 */
#include "skarn-lib/app/api/access_check.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/common/utils/digest.h"

namespace skarn::app::api {

namespace {

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "scheme://host[:port][/...]" -> host, lower case; empty when there is none.
std::string host_of_origin(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  origin.remove_prefix(scheme + 3);
  origin = origin.substr(0, origin.find('/'));
  return host_of_header(origin);
}

// The slash matters: "/uix" is not a dashboard path.
bool is_dashboard_path(std::string_view path) { return path == "/ui" || path.starts_with("/ui/"); }

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Digests of equal length hide the secret's length and the first
  // differing byte alike.
  auto da = utils::sha256(a);
  auto db = utils::sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string host_of_header(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // For "[::1]:9090" the bracket closes at 4, so three characters from 1 give "::1". With no
    // closing bracket the rest is taken.
    return ascii_lower(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // One colon separates a port; more are a bare IPv6 literal.
  auto colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return ascii_lower(host);
}

AccessCheck::AccessCheck(std::optional<std::string> secret, const std::optional<std::vector<std::string>>& cors_origins)
    : secret_(secret.value_or("")) {
  if (cors_origins) {
    for (const auto& o : *cors_origins) {
      auto h = host_of_origin(o);
      // An entry without "://", such as "*", has no host and is dropped, so it allows nothing.
      if (!h.empty()) origin_hosts_.push_back(std::move(h));
    }
  }
}

bool AccessCheck::authorized(const Request& request) const {
  // Browsers send a CORS preflight without credentials, so asking for the secret here would block
  // every cross-origin call.
  if (request.method == "OPTIONS" && request.headers.contains("origin")) return true;
  if (is_dashboard_path(request.path())) return true;
  // Browser scripts cannot set an Authorization header on a WebSocket, hence the token in the
  // query.
  if (request.headers.get("upgrade") == std::optional<std::string_view>("websocket")) {
    std::optional<std::string> token;
    int count = 0;
    for (auto& [key, value] : parse_query_pairs(request.query().value_or(""))) {
      if (key == "token") {
        ++count;
        token = std::move(value);
      }
    }
    // Exactly one token counts, which also guarantees that `token` holds a value; with two, only
    // the header can still authorize.
    if (count == 1 && constant_time_equal(*token, secret_)) return true;
  }
  auto header = request.headers.get_text("authorization").value_or("");
  return constant_time_equal(header, "Bearer " + secret_);
}

bool AccessCheck::host_allowed(const Request& request) const {
  auto header = request.headers.get("host");
  if (!header) return true;  // no name a rebinding could have used
  std::string host = host_of_header(*header);
  // "localhost." with the root dot is the same name as "localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host == "localhost" || is_ip_literal(host)) return true;
  return std::find(origin_hosts_.begin(), origin_hosts_.end(), host) != origin_hosts_.end();
}

std::optional<Response> AccessCheck::refuse(const Request& request) const {
  if (secret_.empty()) {
    if (host_allowed(request)) return std::nullopt;
    return Response::text(403, "forbidden: the Host header names no allowed host");
  }
  if (authorized(request)) return std::nullopt;
  Response r = Response::empty(401);
  r.body = "unauthorized";
  return r;
}

}  // namespace skarn::app::api

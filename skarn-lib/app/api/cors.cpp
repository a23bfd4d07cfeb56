/*
 * Decides which origin an answer may name and writes the CORS headers. The configured list is
 * turned once into either "any origin" or a list of exact texts; allow_origin then checks a
 * request against that, and both preflight and decorate rely on its result.
 */
#include "skarn-lib/app/api/cors.h"

#include <algorithm>

#include "skarn-lib/common/log.h"

namespace skarn::app::api {

namespace {

constexpr std::string_view kCorsLog = "skarn::app::api";

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A header value may hold tabs and bytes from 0x20 on, except DEL.
bool valid_header_value(std::string_view v) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and fail the 0x20
  // test.
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

}  // namespace

CorsPolicy CorsPolicy::build(const std::optional<std::vector<std::string>>& origins) {
  CorsPolicy p;
  if (!origins) {
    p.any_ = true;
    return p;
  }
  bool star = false;
  bool other = false;
  // The conditional picks which flag to set, so one pass learns whether "*" and other entries
  // occur.
  for (const auto& o : *origins) (trim(o) == "*" ? star : other) = true;
  if (star) {
    if (other) log::warn(kCorsLog, "CORS origin '*' enables all origins; ignoring additional configured origins");
    p.any_ = true;
    return p;
  }
  // A list that is present but empty ends up allowing no origin, the opposite of an absent one.
  for (const auto& o : *origins) {
    if (valid_header_value(o)) {
      p.origins_.push_back(o);
    } else {
      log::warn(kCorsLog, "ignored invalid CORS origin '{}': {}", o, "failed to parse header value");
    }
  }
  return p;
}

// Returns the request's own origin and not the list, since the header carries a single origin or
// "*". The match is exact, including case and port.
std::optional<std::string> CorsPolicy::allow_origin(const Request& request) const {
  if (any_) return std::string("*");
  auto origin = request.headers.get("origin");
  if (!origin) return std::nullopt;
  if (std::find(origins_.begin(), origins_.end(), *origin) == origins_.end()) return std::nullopt;
  return std::string(*origin);
}

// An origin that is not allowed still gets 200, only without the allow-origin header; the browser
// then blocks the call.
Response CorsPolicy::preflight(const Request& request) const {
  Response r = Response::empty(200);
  if (auto o = allow_origin(request)) r.headers.set("access-control-allow-origin", std::move(*o));
  r.headers.set("access-control-allow-methods", std::string(kAllowMethods));
  r.headers.set("access-control-allow-headers", std::string(kAllowHeaders));
  r.headers.add("vary", std::string(kVary));
  return r;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
  if (auto o = allow_origin(request)) {
    response.headers.set("access-control-allow-origin", std::move(*o));
  } else {
    // Clears a value the handler may have set itself, so the policy alone decides.
    response.headers.remove("access-control-allow-origin");
  }
  response.headers.add("vary", std::string(kVary));
}

}  // namespace skarn::app::api

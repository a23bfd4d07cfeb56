/*
 * Takes one parsed request through rewriting, routing, the access check and the handler, and
 * returns the answer. handle() decides the way: refusals and dashboard answers leave early, while
 * API routes and unmatched ones go on through layered(), which adds logging, CORS headers and the
 * content-type fix. The rewrite must come before the route lookup, since it changes the path being
 * looked up. Targets pass through redact_token before they are logged.
 */
#include "skarn-lib/app/api/pipeline.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "skarn-lib/common/log.h"

namespace skarn::app::api {

namespace {

constexpr std::string_view kPipelineLog = "skarn::app::api";

bool valid_target(std::string_view t) {
  return !t.empty() && t.front() == '/' && std::none_of(t.begin(), t.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes; as
    // unsigned values they are accepted.
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

}  // namespace

bool is_websocket_upgrade(const Headers& headers) {
  auto connection = headers.get_text("connection");
  auto upgrade = headers.get_text("upgrade");
  if (!connection || !upgrade) return false;
  return ascii_lower(*connection).find("upgrade") != std::string::npos && ascii_lower(*upgrade) == "websocket";
}

std::string redact_token(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    // The '=' keeps names that merely begin with token, such as tokens=1, as they are. A bare
    // token is replaced too.
    if (piece.starts_with("token=") || piece == "token") {
      out += "token=<redacted>";
    } else {
      out += piece;
    }
    // Tested after the piece is written, so an empty last piece keeps its '&': a=1& comes out
    // unchanged.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

void rewrite_websocket_uri(Request& request) {
  if (!is_websocket_upgrade(request.headers)) return;
  std::string_view path = request.path();
  // A path such as /wsx is not exempt and becomes /ws/wsx.
  if (path == "/ws" || path.starts_with("/ws/")) return;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string target = "/ws" + std::string(path);
  if (auto q = request.query()) {
    target += '?';
    target += *q;
  }
  if (!valid_target(target)) return;
  log::debug(kPipelineLog, "Rewriting WebSocket URI from {} to {}", redact_token(request.target), redact_token(target));
  request.target = std::move(target);
}

void fix_json_content_type(Request& request) {
  auto type = request.headers.get("content-type");
  // A missing header stays missing, which lets the JSON readers answer 415.
  if (type && *type != "application/json") request.headers.set("content-type", "application/json");
}

// Both references stay valid across suspensions because handle() awaits this with the objects in
// its own frame.
boost::asio::awaitable<Response> Pipeline::layered(Request& request, const RouteTable::Match& match) const {
  // Tracing.
  const auto started = std::chrono::steady_clock::now();
  log::debug(kPipelineLog, "started processing request method={} uri={}", request.method, redact_token(request.target));

  Response response;
  if (request.method == "OPTIONS") {
    response = cors_.preflight(request);  // every OPTIONS here is a preflight
  } else {
    fix_json_content_type(request);
    switch (match.kind) {
      case RouteTable::Match::Kind::NotFound:
        response = Response::empty(404);
        break;
      case RouteTable::Match::Kind::MethodNotAllowed:
        response = Response::empty(405);
        response.headers.set("allow", match.allow);
        break;
      case RouteTable::Match::Kind::Found:
        // The route matched, so this 400 comes after the access check, and the handler never sees
        // the request.
        if (match.bad_param) {
          response = Response::text(400, "Invalid URL: Cannot parse a path parameter: invalid percent-encoding");
        } else {
          request.params = match.params;
          response = co_await (*match.handler)(request);
        }
        break;
    }
    cors_.decorate(request, response);
  }

  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (response.status >= 500) {
    log::error(kPipelineLog, "response failed classification=Status code: {} latency={:.0f} ms", response.status, ms);
  }
  log::debug(kPipelineLog, "finished processing request latency={:.0f} ms status={}", ms, response.status);
  co_return response;
}

boost::asio::awaitable<Response> Pipeline::handle(Request request) const {
  rewrite_websocket_uri(request);
  auto match = routes_->find(request.method, request.path());
  const bool matched = match.kind == RouteTable::Match::Kind::Found;
  if (matched && access_) {
    // A refusal returns before layered(), so the CORS layer never decorates it and it is not
    // traced.
    if (auto refusal = access_->refuse(request)) co_return std::move(*refusal);
  }
  if (match.group == RouteTable::Group::Dashboard && match.kind != RouteTable::Match::Kind::NotFound) {
    // The dashboard routes sit outside tracing and CORS, their 405 too.
    if (!matched) {
      Response r = Response::empty(405);
      r.headers.set("allow", match.allow);
      co_return r;
    }
    request.params = match.params;
    Response files = co_await (*match.handler)(request);
    files.admitted = true;
    co_return files;
  }
  Response response = co_await layered(request, match);
  // An answer counts as admitted when its route matched, even if the handler then failed the
  // request.
  response.admitted = matched;
  co_return response;
}

}  // namespace skarn::app::api

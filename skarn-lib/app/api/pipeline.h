#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "skarn-lib/app/api/access_check.h"
#include "skarn-lib/app/api/cors.h"
#include "skarn-lib/app/api/http_message.h"
#include "skarn-lib/app/api/route_table.h"

namespace skarn::app::api {

// One request from the listener to the handler, outermost stage first:
//   WebSocket URI rewrite -> routing (path, then method) ->
//   API routes:       access check (TCP only) -> tracing -> CORS -> JSON content-type fix -> handler
//   dashboard routes: access check (TCP only) -> handler
//   no route / 405:   tracing -> CORS -> the router's answer
// The access check wraps only matched routes, so unknown paths answer 404
// and OPTIONS requests reach the CORS layer without credentials.
class Pipeline {
 public:
  // `access` is set for the TCP listener only.
  Pipeline(std::shared_ptr<const RouteTable> routes, CorsPolicy cors, std::optional<AccessCheck> access)
      : routes_(std::move(routes)), cors_(std::move(cors)), access_(std::move(access)) {}

  boost::asio::awaitable<Response> handle(Request request) const;

 private:
  boost::asio::awaitable<Response> layered(Request& request, const RouteTable::Match& match) const;

  std::shared_ptr<const RouteTable> routes_;
  CorsPolicy cors_;
  std::optional<AccessCheck> access_;
};

// The upgrade test: the first "connection" value, lower-cased, contains
// "upgrade" and the first "upgrade" value, lower-cased, is "websocket".
bool is_websocket_upgrade(const Headers& headers);

// An upgrade request outside "/ws" goes to the "/ws" route of the same name:
// "/logs/?level=info" becomes "/ws/logs?level=info".
void rewrite_websocket_uri(Request& request);

// Replaces a `token` query value with "<redacted>", for log lines.
std::string redact_token(std::string_view target);

// A content type other than exactly "application/json" becomes that.
void fix_json_content_type(Request& request);

}  // namespace skarn::app::api

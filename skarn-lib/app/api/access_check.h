#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/app/api/http_message.h"

namespace skarn::app::api {

// Who may call the routes of the TCP listener.
//
// With a secret: the header "authorization: Bearer <secret>", or on a
// WebSocket upgrade (upgrade exactly "websocket") a single `token` query
// value equal to the secret; CORS preflights and the dashboard paths pass.
// Secrets are compared in constant time.
//
// Without a secret every request passes, except one whose Host is a DNS name
// other than "localhost" and other than the host of a configured CORS
// origin: a page served from such a name reached us through DNS rebinding.
class AccessCheck {
 public:
  AccessCheck(std::optional<std::string> secret, const std::optional<std::vector<std::string>>& cors_origins);

  // None when the request may pass; the refusal otherwise.
  std::optional<Response> refuse(const Request& request) const;

 private:
  bool authorized(const Request& request) const;
  bool host_allowed(const Request& request) const;

  std::string secret_;
  std::vector<std::string> origin_hosts_;  // lower case
};

// True when a and b are the same bytes; the time taken does not depend on
// where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The host of a Host header value (brackets of an IPv6 literal and the
// port removed), lower case.
std::string host_of_header(std::string_view host);

}  // namespace skarn::app::api

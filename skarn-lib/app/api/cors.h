#pragma once

#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/api/http_message.h"

namespace skarn::app::api {

// Which origins a browser may call the API from. Built once per start; the
// warnings about the configured list are logged while building.
class CorsPolicy {
 public:
  static constexpr std::string_view kAllowMethods = "GET,POST,PUT,PATCH";
  static constexpr std::string_view kAllowHeaders = "authorization,content-type";
  static constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

  // Absent origins allow any origin; an entry "*" (trimmed) too.
  static CorsPolicy build(const std::optional<std::vector<std::string>>& origins);

  bool any() const { return any_; }
  const std::vector<std::string>& origins() const { return origins_; }

  // The access-control-allow-origin value for a request, if any.
  std::optional<std::string> allow_origin(const Request& request) const;
  // The answer to a preflight (every OPTIONS request that reaches the layer).
  Response preflight(const Request& request) const;
  // Adds the allowed origin and "vary" to a passed-on request's answer.
  void decorate(const Request& request, Response& response) const;

 private:
  bool any_ = false;
  std::vector<std::string> origins_;
};

}  // namespace skarn::app::api

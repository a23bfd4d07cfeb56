#pragma once

#include <vector>

#include "skarn-lib/app/router/router.h"
#include "skarn-lib/config/rules/parsed_rule.h"

namespace skarn::app::router {

// A router over the profile's rule lines, first match wins. Knows MATCH,
// DOMAIN, DOMAIN-SUFFIX and IP-CIDR; other kinds never match (the full rule
// engine replaces this).
class RuleRouter final : public Router {
 public:
  explicit RuleRouter(std::vector<config::ParsedRule> rules) : rules_(std::move(rules)) {}

  asio::awaitable<RouteMatch> match_route(session::Session& session) override;

 private:
  std::vector<config::ParsedRule> rules_;
};

}  // namespace skarn::app::router

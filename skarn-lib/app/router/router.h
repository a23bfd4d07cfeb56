#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "skarn-lib/session/session.h"

namespace skarn::app::router {

namespace asio = boost::asio;

// The rule that routed a connection (its type name and payload), as
// connection tracking shows it.
struct RuleInfo {
  std::string type_name;
  std::string payload;
};

// The rule a session matched: what connection tracking shows (type name and
// payload) and the interface the rule asks for ("interface=" option).
struct MatchedRule {
  RuleInfo info;
  std::optional<std::string> interface;
};

// The router's answer: the target outbound name of the first matching rule,
// or "MATCH" and no rule when nothing matched.
struct RouteMatch {
  std::string target;
  std::optional<MatchedRule> rule;
};

// Matches sessions against the profile's rules, in order. Shared by every
// dispatch, possibly from several threads.
class Router {
 public:
  virtual ~Router() = default;
  // May set the session's resolved_ip (rules that need the destination's IP),
  // country and asn.
  virtual asio::awaitable<RouteMatch> match_route(session::Session& session) = 0;
};

using RouterPtr = std::shared_ptr<Router>;

}  // namespace skarn::app::router

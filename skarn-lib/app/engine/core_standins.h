#pragma once

#include <vector>

#include "skarn-lib/app/dns/resolver.h"
#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/app/router/router.h"
#include "skarn-lib/config/rules/parsed_rule.h"

// Small engine-local stand-ins for the components whose own implementations
// are still to come: the outbound manager (only the built-in outbounds),
// the router (only the final MATCH rule) and the system resolver (the C
// library's lookup). Each does exactly what it says and no more, so the
// local listeners serve a MATCH-only profile end to end.
namespace skarn::app::engine {

// "DIRECT", "REJECT" and "GLOBAL" (the same handler as DIRECT until groups exist).
outbound::OutboundManagerPtr make_builtin_outbound_manager();

// Routes every session to the target of the profile's MATCH rule; sessions
// of a profile without one get "MATCH" (the dispatcher falls back). Other
// rule kinds are not matched; a profile that has them is told so once.
router::RouterPtr make_match_router(const std::vector<config::ParsedRule>& rules);

// Name lookups through getaddrinfo on the blocking pool.
dns::DnsResolverPtr make_system_resolver(bool ipv6);

}  // namespace skarn::app::engine

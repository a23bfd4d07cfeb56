#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "skarn-lib/app/geodata/startup_databases.h"
#include "skarn-lib/app/router/rule_matcher.h"
#include "skarn-lib/config/internal/ordered_table.h"
#include "skarn-lib/config/internal/providers.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::app::remote {

// Creates and initialises every provider of "rule-providers", in profile
// order, for the router. A provider that cannot be loaded fails the start
// with "rule provider `{}` could not be initialized" (its reason is logged). In
// flow-only mode only local files may feed providers.
boost::asio::awaitable<Result<router::RuleProviderMap>> load_rule_providers(
    const config::OrderedTable<config::RuleProviderDef>& defs, std::filesystem::path working_dir,
    dns::DnsResolverPtr resolver, const geodata::Databases& databases, bool flow_only);

}  // namespace skarn::app::remote

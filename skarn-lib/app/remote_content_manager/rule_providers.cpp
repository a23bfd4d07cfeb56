/*
 * Builds a map of ready rule providers from their configured definitions, one after another, and
 * gives up at the first that fails.
 */
#include "skarn-lib/app/remote_content_manager/rule_providers.h"

#include "skarn-lib/app/remote_content_manager/rule_provider.h"

namespace skarn::app::remote {

namespace {
constexpr std::string_view kRuleProvidersLog = "skarn::app::remote_content_manager::rule_provider";
}

boost::asio::awaitable<Result<router::RuleProviderMap>> load_rule_providers(
    const config::OrderedTable<config::RuleProviderDef>& defs, std::filesystem::path working_dir,
    dns::DnsResolverPtr resolver, const geodata::Databases& databases, bool flow_only) {
  router::RuleProviderMap providers;
  for (const auto& [name, def] : defs) {
    RuleProviderPtr provider =
        make_rule_provider(def, working_dir, resolver, databases.country, databases.geosite, flow_only);
    // Awaiting inside the loop means a provider starts loading only after the one before it has
    // succeeded. On failure the local map is dropped, so the caller never receives a partly filled
    // one.
    Result<void> loaded = co_await provider->initialize();
    if (!loaded.ok()) {
      log::error(kRuleProvidersLog, "rule provider {} initialization failed: {}", name, loaded.error().display());
      co_return SkarnError::invalid_config(fmt::format("rule provider `{}` could not be initialized", name));
    }
    providers.emplace(name, std::move(provider));
  }
  co_return providers;
}

}  // namespace skarn::app::remote

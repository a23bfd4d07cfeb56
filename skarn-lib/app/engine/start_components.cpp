#include "skarn-lib/app/engine/start_components.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "skarn-lib/app/dashboard/dashboard.h"
#include "skarn-lib/app/dns/resolver/enhanced_resolver.h"
#include "skarn-lib/app/dns/router_rule_dispatch.h"
#include "skarn-lib/app/dns/resolver/resolver_builder.h"
#include "skarn-lib/app/dns/resolver/system_resolver.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/app/geodata/mmdb_cell.h"
#include "skarn-lib/app/geodata/startup_databases.h"
#include "skarn-lib/app/http/download.h"
#include "skarn-lib/app/http/client.h"
#include "skarn-lib/proxy/outbound_registry.h"
#include "skarn-lib/app/engine/dispatcher_sink.h"
#include "skarn-lib/app/engine/inbound_providers.h"
#include "skarn-lib/app/inbound/inbound_factories.h"
#include "skarn-lib/app/engine/remembered_group.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/app/outbound/outbound_manager_impl.h"
#include "skarn-lib/app/remote_content_manager/rule_providers.h"
#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/proxy/engine_loop.h"

namespace skarn::app::engine {

namespace {

constexpr std::string_view kTarget = "skarn::app::engine";

ControllerSettings controller_settings(const config::GeneralSettings& general) {
  return ControllerSettings{general.external_controller, general.external_controller_ipc,
                            general.external_ui, general.secret, general.cors_allow_origins};
}

}  // namespace

namespace {

class RoutingMode final : public control::RoutingModeTarget {
 public:
  explicit RoutingMode(dispatcher::DispatcherPtr d) : dispatcher_(std::move(d)) {}
  boost::asio::awaitable<void> set_mode(std::uint8_t mode) override {
    auto m = static_cast<dispatcher::RunMode>(mode);
    dispatcher_->set_mode(m);
    log::info("skarn::app::dispatcher", "run mode switched to {}", dispatcher::log_name(m));
    co_return;
  }

 private:
  dispatcher::DispatcherPtr dispatcher_;
};

// The control calls' view of the outbounds: groups remember what the host
// selects in them.
class OutboundLookup final : public control::OutboundLookup {
 public:
  OutboundLookup(outbound::OutboundManagerPtr m, profile::CacheFilePtr cache)
      : manager_(std::move(m)), cache_(std::move(cache)) {}
  boost::asio::awaitable<proxy::AnyOutboundHandler> get_outbound(std::string name) override {
    auto handler = co_await manager_->get_outbound_locked(std::move(name));
    co_return remember_selections(std::move(handler), cache_);
  }

 private:
  outbound::OutboundManagerPtr manager_;
  profile::CacheFilePtr cache_;
};

// The proxies' own server names, which the proxy-server nameservers answer.
std::vector<std::string> proxy_server_names(const config::InternalConfig& config) {
  std::vector<std::string> names;
  // Seen names in a set: a search of the list for each of ten thousand
  // proxies was quadratic.
  std::unordered_set<std::string_view> seen;
  for (const auto& [name, entry] : config.proxies) {
    const auto* server = entry.raw.is_mapping() ? entry.raw.find("server") : nullptr;
    if (!server || !server->is_string()) continue;
    boost::system::error_code ec;
    boost::asio::ip::make_address(server->text(), ec);
    if (ec && seen.insert(server->text()).second) names.push_back(server->text());
  }
  return names;
}

dns::ResolverInputs resolver_inputs(const config::InternalConfig& config, const std::filesystem::path& working_dir,
                                    profile::CacheFilePtr cache, mmdb::MmdbCellPtr country,
                                    proxy::OutboundRegistryPtr outbounds) {
  dns::ResolverInputs inputs;
  inputs.cache = std::move(cache);
  inputs.country = std::move(country);
  inputs.proxy_server_names = proxy_server_names(config);
  if (config.dns.fake_ip_cache_key) {
    inputs.fake_ip_cache =
        dns::FakeIpCacheFile{working_dir / std::string(dns::fakeip::kCacheFileName), *config.dns.fake_ip_cache_key};
  }
  inputs.fake_ip_reserved = config.dns.fake_ip_reserved;
  if (const auto* tun = std::get_if<config::TunOptions>(&config.tun); tun && tun->enable && tun->gateway.addr.is_v4())
    inputs.fake_ip_reserved.push_back(tun->gateway.addr.to_v4());
  inputs.clients.outbounds = std::move(outbounds);
  inputs.clients.interfaces = std::shared_ptr<const config::InterfaceLookup>(
      &config::system_interface_lookup(), [](const config::InterfaceLookup*) {});
  return inputs;
}

// The start-up's HTTP client, made on the first download: making one loads
// the system's CA roots (tens of milliseconds), and most starts find their
// databases and dashboard in place and download nothing.
class StartupHttpClient {
 public:
  StartupHttpClient(dns::DnsResolverPtr resolver, proxy::OutboundRegistryPtr registry)
      : resolver_(std::move(resolver)), registry_(std::move(registry)) {}

  std::shared_ptr<const http::HttpClient> get() {
    std::call_once(made_, [this] { client_ = std::make_shared<const http::HttpClient>(resolver_, registry_); });
    return client_;
  }

 private:
  dns::DnsResolverPtr resolver_;
  proxy::OutboundRegistryPtr registry_;
  std::once_flag made_;
  std::shared_ptr<const http::HttpClient> client_;
};

// Owns its client for the whole download.
boost::asio::awaitable<Result<void>> download_via(std::shared_ptr<const http::HttpClient> client,
                                                 std::string address, std::filesystem::path target) {
  co_return co_await utils::download_to_path(std::move(address), std::move(target), *client);
}

}  // namespace

inbound::InboundBuilder make_inbound_builder(const RuntimeComponents& components) {
  inbound::InboundServices services{make_dispatcher_sink(components.dispatcher), components.authenticator};
  return [services](const config::InboundOpts& entry) { return inbound::build_inbound(entry, services); };
}

boost::asio::awaitable<Result<RuntimeComponents>> start_components(config::InternalConfig config,
                                                                   std::filesystem::path working_dir,
                                                                   runtime::CancellationToken parent,
                                                                   InboundBuilderFactory handlers,
                                                                   std::shared_ptr<dispatcher::StatisticsManager> keep_statistics,
                                                                   bool flow_only) {
  auto executor = co_await boost::asio::this_coro::executor;
  RuntimeComponents c;
  c.token = parent.child();
  c.controller = controller_settings(config.general);
  c.ipv6 = config.general.ipv6;
  c.fake_ip_cache_key = config.dns.fake_ip_cache_key;

  // 1. Default outbound interface, tun only.
  const auto* tun = std::get_if<config::TunOptions>(&config.tun);
  if (tun && tun->enable) {
    log::debug(kTarget, "tun enabled, initializing default outbound interface");
    net::store_default_outbound_interface(net::get_outbound_interface());  // none is not an error
    net::store_tun_so_mark(tun->so_mark);
    auto iface = net::stored_default_outbound_interface();
    auto mark = net::tun_so_mark();
    log::trace(kTarget, "default outbound interface: {}, tun somark: {}",
               iface ? fmt::format("Some({}#{})", iface->name, iface->index) : std::string("None"),
               mark ? fmt::format("Some({})", *mark) : std::string("None"));
  }

  // 2. Authenticator: the users of the HTTP, SOCKS and mixed listeners.
  log::debug(kTarget, "initializing authenticator");
  {
    std::vector<config::InboundUser> users;
    for (const auto& u : config.users) users.push_back(config::InboundUser{u.name, u.password});
    c.authenticator = proxy::inbound::PlainAuthenticator::create(std::move(users));
  }

  // 3. Inbound manager; its handler builder needs the core components, so
  //    it is handed over once they are built.
  log::debug(kTarget, "initializing inbound manager");
  c.inbound_manager = inbound::InboundManager::create(std::move(config.listeners), nullptr, c.token.child());

  // 5. Tun runner; a tun section that failed to convert fails the start.
  log::debug(kTarget, "initializing tun runner");
  if (auto* error = std::get_if<SkarnError>(&config.tun)) co_return std::move(*error);
  // Built once the dispatcher and the resolver it hands sessions to exist.
  config::TunOptions tun_options = std::get<config::TunOptions>(config.tun);

  // 6. DNS listener.
  log::debug(kTarget, "initializing dns listener");
  c.dns_listen = config.dns.listen;  // the server itself answers through the resolver built below

  // The core components.
  log::debug(kTarget, "initializing cache store");
  c.cache = profile::CacheFile::load(working_dir / "cache.db", config.profile.store_selected && !flow_only);
  c.cache->start_flush_task(executor, c.token.child());

  log::debug(kTarget, "initializing bootstrap outbounds");
  // The proxy-server table the HTTP client dials through; the profile's
  // proxies join it with the outbound loader. Until the engine's resolver
  // exists, downloads resolve through the system.
  auto proxy_servers = std::make_shared<proxy::OutboundRegistry>();
  auto outbound_inputs = outbound::OutboundManagerImpl::inputs_from(config);
  if (flow_only) {
    // A flow engine has no way to report a proxy left out later: every
    // profile proxy must have been built.
    // A set of the built names: searching the handler list for each of ten
    // thousand proxies was quadratic.
    std::unordered_set<std::string> built;
    built.reserve(outbound_inputs.handlers.size());
    for (const auto& handler : outbound_inputs.handlers) built.insert(handler->name());
    for (const auto& [name, entry] : config.proxies) {
      if (entry.builtin != config::ProxyEntry::Builtin::None) continue;
      if (!built.count(name)) co_return SkarnError::invalid_config(fmt::format("outbound `{}` could not be initialized", name));
    }
  }
  // Downloads that name a proxy ("#_skarn_outbound=NAME") leave through it,
  // so the proxies are in the table before the first download.
  for (const auto& handler : outbound_inputs.handlers) proxy_servers->insert(handler->name(), handler);
  auto client = std::make_shared<StartupHttpClient>(dns::SystemResolver::create(config.dns.ipv6), proxy_servers);
  utils::DownloadFn download = [client](std::string address, std::filesystem::path target) {
    return download_via(client->get(), std::move(address), std::move(target));
  };
  // Arguments of a co_await are named, never temporaries: GCC 12 destroys
  // such temporaries twice.
  if (flow_only) download = nullptr;
  if (!flow_only && config.general.external_ui && config.general.external_ui_url) {
    std::string ui = *config.general.external_ui;
    std::string ui_url = *config.general.external_ui_url;
    co_await dashboard::update_dashboard(working_dir, ui, ui_url, download);
  }

  log::debug(kTarget, "initializing dns resolver");
  // The resolver's fallback filter reads the country database through a
  // cell the database step below fills: the resolver exists before it.
  const auto& g = config.general;
  mmdb::MmdbCellPtr country = g.mmdb ? std::make_shared<mmdb::MmdbCell>() : nullptr;
  if (config.dns.respect_rules) {
    // Filled once the outbound manager and the router exist.
    c.rule_dispatch = std::make_shared<dns::RouterRuleDispatch>(std::shared_ptr<const config::InterfaceLookup>(
        &config::system_interface_lookup(), [](const config::InterfaceLookup*) {}));
  }
  {
    dns::ResolverInputs inputs = resolver_inputs(config, working_dir, c.cache, country, proxy_servers);
    inputs.clients.rule_dispatch = c.rule_dispatch;
    auto built = co_await dns::build_resolver(config.dns, std::move(inputs));
    if (!built) co_return std::move(built).error();
    c.resolver = std::move(built).value();
    c.dns_listener = make_dns_server(config.dns.listen, config.dns.enable, c.resolver, working_dir, c.token.child());
  }

  log::debug(kTarget, "initializing outbound manager");
  {
    auto inputs = std::move(outbound_inputs);
    inputs.cwd = working_dir;
    inputs.resolver = c.resolver;
    inputs.cache_store = c.cache;
    inputs.run_health_checks = !flow_only;
    inputs.defer_health_checks = true;
    auto building = outbound::OutboundManagerImpl::create(std::move(inputs));
    auto built = co_await std::move(building);
    if (!built.ok()) co_return std::move(built).error();
    std::shared_ptr<outbound::OutboundManagerImpl> manager = std::move(built).value();
    c.start_group_checks = [manager](boost::asio::any_io_executor on) { manager->start_health_checks(std::move(on)); };
    c.outbound_manager = std::move(manager);
  }
  if (c.rule_dispatch && !c.rule_dispatch->set_outbound_manager(c.outbound_manager)) {
    log::warn(kTarget,
              "RuleDispatch outbound_manager OnceLock was already set — this is unexpected and indicates a "
              "double-initialization bug");
  }
  c.outbounds = std::make_shared<OutboundLookup>(c.outbound_manager, c.cache);

  // Sessions on the host's connection loops reach the resolver (its cache,
  // fake IPs, pooled upstream connections) through the engine loop.
  dns::DnsResolverPtr session_resolver = c.resolver;
  if (auto loop = runtime::engine_loop()) session_resolver = proxy::resolver_on_loop(*loop, c.resolver);

  // "initializing mmdb", "initializing geosite", "initializing country asn mmdb":
  // the resolver's fallback filter and the router read them.
  geodata::DatabaseSettings settings{g.mmdb, g.mmdb_download_url, g.asn_mmdb, g.asn_mmdb_download_url,
                                     g.geosite, g.geosite_download_url};
  if (flow_only) {
    if (auto local = geodata::check_local_databases(working_dir, settings); !local) co_return std::move(local).error();
  }
  auto databases = co_await geodata::open_databases(working_dir, std::move(settings), download);
  if (!databases) co_return std::move(databases).error();
  if (country && databases->country && !country->set(databases->country)) {
    log::warn(kTarget,
              "country MMDB OnceLock was already set — this is unexpected and indicates a double-initialization bug");
  }

  log::debug(kTarget, "initializing router");
  {
    auto rule_providers =
        co_await remote::load_rule_providers(config.rule_providers, working_dir, c.resolver, *databases, flow_only);
    if (!rule_providers) co_return std::move(rule_providers).error();
    router::RouterDeps deps{session_resolver, std::move(*rule_providers), databases->country, databases->asn,
                            databases->geosite};
    auto built = router::RuleRouter::create(std::move(config.rules), std::move(deps));
    if (!built) co_return std::move(built).error();
    c.router = std::move(*built);
  }
  if (c.rule_dispatch && !c.rule_dispatch->set_router(c.router)) {
    log::warn(kTarget,
              "RuleDispatch router OnceLock was already set — this is unexpected and indicates a "
              "double-initialization bug");
  }

  c.statistics = keep_statistics ? std::move(keep_statistics)
                                 : dispatcher::StatisticsManager::create(executor, parent.child());

  log::debug(kTarget, "initializing dispatcher");
  std::optional<std::size_t> buffer;
  if (config.experimental && config.experimental->tcp_buffer_size) {
    buffer = static_cast<std::size_t>(*config.experimental->tcp_buffer_size);
  }
  c.dispatcher = dispatcher::Dispatcher::create(c.outbound_manager, c.router, session_resolver,
                                                static_cast<dispatcher::RunMode>(config.general.mode),
                                                c.statistics, buffer);
  c.routing = std::make_shared<RoutingMode>(c.dispatcher);
  c.tun_runner = make_tun_runner(std::move(tun_options), make_dispatcher_sink(c.dispatcher), c.resolver,
                                 c.token.child());

  inbound::InboundBuilder builder = handlers ? handlers(c) : make_inbound_builder(c);
  // Inbound providers: their listeners need the dispatcher, so they load
  // once the core is built.
  if (!config.inbound_providers.empty()) {
    c.providers = co_await load_inbound_providers(config.inbound_providers, working_dir, c.resolver, builder,
                                                  c.token.child());
  }

  log::info(kTarget, "all core components initialized");
  c.inbound_manager->set_builder(std::move(builder));
  c.global = std::make_shared<api::GlobalState>();
  c.global->log_level = config.general.log_level;
  c.global->working_dir = working_dir;
  api::ApiContext api_context{working_dir, c.controller, c.dns_listen, c.statistics, c.outbound_manager, c.cache,
                              c.dispatcher, c.inbound_manager, c.router, c.resolver, c.global};
  api_context.provider_listeners = c.providers.listeners;
  c.api = api::ApiRunner::create(std::move(api_context), c.token.child());
  co_return c;
}

void flush_fake_ips(const RuntimeComponents& components) {
  if (auto resolver = std::dynamic_pointer_cast<dns::EnhancedResolver>(components.resolver)) resolver->flush();
}

void start_services(const RuntimeComponents& components, boost::asio::any_io_executor executor) {
  components.tun_runner->start(executor);
  components.dns_listener->start(executor);
  components.inbound_manager->start_listeners(executor);
  // After the listeners: a group's first pass dials every member.
  if (components.start_group_checks) components.start_group_checks(executor);
  components.providers.start(executor);
  if (components.api) components.api->run(executor);
}

boost::asio::awaitable<void> release_services(const RuntimeComponents& components) {
  components.tun_runner->shutdown();
  components.dns_listener->shutdown();
  components.providers.stop();
  components.providers.token.cancel();
  if (components.api) components.api->shutdown();
  co_await components.tun_runner->join();
  if (components.api) co_await components.api->join();
  co_await components.providers.stopped();
  if (components.cache) (void)components.cache->flush();
  // Fake-IP mappings still waiting for their file.
  auto flush = [&components] { flush_fake_ips(components); };
  co_await runtime::run_blocking(std::move(flush));
  // The listeners go last: on a reload, a port the new set does not keep is
  // closed from their stop until the new set's start, so that stretch is
  // kept short.
  components.inbound_manager->stop();
  co_await components.inbound_manager->wait_stopped();
}

boost::asio::awaitable<void> retire_components(const RuntimeComponents& components) {
  // The outbounds' own connections, devices and tasks end with their set
  // (a reload's old set too), once nothing dispatches to them any more.
  if (components.outbound_manager) co_await components.outbound_manager->shutdown();
  // The rules reach the resolver that reaches the rules: the set lets go.
  if (components.rule_dispatch) components.rule_dispatch->clear();
  components.token.cancel();
}

boost::asio::awaitable<void> stop_components(const RuntimeComponents& components) {
  co_await release_services(components);
  co_await retire_components(components);
}

}  // namespace skarn::app::engine

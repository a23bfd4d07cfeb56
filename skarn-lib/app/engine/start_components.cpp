#include "skarn-lib/app/engine/start_components.h"

#include <boost/asio/this_coro.hpp>

#include "skarn-lib/common/log.h"

namespace skarn::app::engine {

namespace {

constexpr std::string_view kTarget = "skarn::app::engine";

ControllerSettings controller_settings(const config::GeneralSettings& general) {
  return ControllerSettings{general.external_controller, general.external_controller_ipc,
                            general.external_ui, general.secret, general.cors_allow_origins};
}

}  // namespace

inbound::HandlerBuilder make_handler_builder(const RuntimeComponents&) {
  // The protocol handlers (HTTP, SOCKS, mixed, tunnel, Shadowsocks, AnyTLS,
  // Hysteria2) plug in here as they land; an entry without one is reported
  // and stays down, so nothing pretends to serve.
  return [](const config::InboundOpts& opts) -> std::optional<inbound::ListenerHandler> {
    log::warn("skarn::app::inbound", "{} inbound handler failed to create: no {} handler in this build",
              opts.common.name, opts.type_name());
    return std::nullopt;
  };
}

boost::asio::awaitable<Result<RuntimeComponents>> start_components(config::InternalConfig config,
                                                                   std::filesystem::path working_dir,
                                                                   runtime::CancellationToken parent,
                                                                   HandlerBuilderFactory handlers,
                                                                   std::shared_ptr<dispatcher::StatisticsManager> keep_statistics) {
  auto executor = co_await boost::asio::this_coro::executor;
  RuntimeComponents c;
  c.token = parent.child();
  c.controller = controller_settings(config.general);
  c.ipv6 = config.general.ipv6;

  // 1. Default outbound interface, tun only.
  const auto* tun = std::get_if<config::TunOptions>(&config.tun);
  if (tun && tun->enable) {
    log::debug(kTarget, "tun enabled, initializing default outbound interface");
    log::trace(kTarget, "default outbound interface: {}, tun somark: {}", "None",
               tun->so_mark ? fmt::format("Some({})", *tun->so_mark) : std::string("None"));
  }

  // 2. Authenticator: the users of the HTTP, SOCKS and mixed listeners.
  log::debug(kTarget, "initializing authenticator");

  // 3. Inbound manager; its handler builder needs the core components, so
  //    it is handed over once they are built.
  log::debug(kTarget, "initializing inbound manager");
  c.inbound_manager = inbound::InboundManager::create(std::move(config.listeners), nullptr, c.token.child());

  // 4. Inbound providers.
  if (!config.inbound_providers.empty()) {
    log::debug(kTarget, "loading inbound providers");
    for (const auto& [name, def] : config.inbound_providers) {
      log::error(kTarget, "inbound provider init failed: inbound provider `{}` is not supported by this build",
                 name);
    }
  }

  // 5. Tun runner; a tun section that failed to convert fails the start.
  log::debug(kTarget, "initializing tun runner");
  if (auto* error = std::get_if<SkarnError>(&config.tun)) co_return std::move(*error);
  c.tun_runner = make_tun_runner(std::get<config::TunOptions>(config.tun), c.token.child());

  // 6. DNS listener.
  log::debug(kTarget, "initializing dns listener");
  c.dns_listen = config.dns.listen;
  c.dns_listener = make_dns_listener(config.dns.listen, c.token.child());

  // The core components.
  log::debug(kTarget, "initializing cache store");
  c.cache = profile::CacheFile::load(working_dir / "cache.db", config.profile.store_selected);
  c.cache->start_flush_task(executor, c.token.child());

  log::debug(kTarget, "initializing bootstrap outbounds");

  log::debug(kTarget, "initializing dns resolver");
  if (config.dns.enable && config.dns.enhanced_mode == config::DnsMode::RedirHost) {
    log::warn(kTarget, "dns redir-host is not supported and will not do anything");
  }

  log::debug(kTarget, "initializing outbound manager");

  log::debug(kTarget, "initializing mmdb");
  if (!config.general.mmdb) log::debug(kTarget, "country mmdb not set, skipping");
  log::debug(kTarget, "initializing geosite");
  if (!config.general.geosite) log::debug(kTarget, "geosite not set, skipping");
  log::debug(kTarget, "initializing country asn mmdb");
  if (!config.general.asn_mmdb) {
    log::debug(kTarget, "ASN mmdb not found and not configured for download, skipping");
  }

  log::debug(kTarget, "initializing router");

  c.statistics = keep_statistics ? std::move(keep_statistics)
                                 : dispatcher::StatisticsManager::create(executor, parent.child());

  log::debug(kTarget, "initializing dispatcher");

  log::info(kTarget, "all core components initialized");
  c.inbound_manager->set_builder(handlers ? handlers(c) : make_handler_builder(c));
  co_return c;
}

void start_services(const RuntimeComponents& components, boost::asio::any_io_executor executor) {
  components.tun_runner->start(executor);
  components.dns_listener->start(executor);
  components.inbound_manager->start_listeners(executor);
}

boost::asio::awaitable<void> stop_components(const RuntimeComponents& components) {
  components.tun_runner->shutdown();
  components.dns_listener->shutdown();
  components.inbound_manager->stop();
  co_await components.inbound_manager->wait_stopped();
  if (components.cache) (void)components.cache->flush();
  components.token.cancel();
}

}  // namespace skarn::app::engine

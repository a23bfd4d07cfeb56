#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/api/api_runner.h"
#include "skarn-lib/app/control/control_loop.h"
#include "skarn-lib/app/dispatcher/dispatcher.h"
#include "skarn-lib/proxy/inbound/authenticator.h"
#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/app/router/router.h"
#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/app/engine/inbound_providers.h"
#include "skarn-lib/app/engine/service_runner.h"
#include "skarn-lib/app/inbound/inbound_manager.h"
#include "skarn-lib/app/inbound/provider_users.h"
#include "skarn-lib/app/profile/cache_file.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/config/internal/dns_config.h"
#include "skarn-lib/config/internal/internal_config.h"

namespace skarn::dns {
class RouterRuleDispatch;
}

namespace skarn::app::engine {

using ControllerSettings = api::ControllerSettings;

// One running set of components, built by start_components from one
// configuration. Every member is shared; the run loop, the reload task and
// the controller hold copies.
struct RuntimeComponents {
  config::DnsListenSet dns_listen;
  ControllerSettings controller;
  profile::CacheFilePtr cache;
  dns::DnsResolverPtr resolver;
  std::shared_ptr<dispatcher::StatisticsManager> statistics;
  outbound::OutboundManagerPtr outbound_manager;
  router::RouterPtr router;
  dispatcher::DispatcherPtr dispatcher;
  proxy::inbound::AuthenticatorPtr authenticator;
  // What the control loop reaches: the dispatcher's routing mode and the
  // outbound manager's lookup.
  std::shared_ptr<control::RoutingModeTarget> routing;
  std::shared_ptr<control::OutboundLookup> outbounds;
  ServiceRunnerPtr tun_runner;
  ServiceRunnerPtr dns_listener;
  // The controller API of this set; a reload joins it before the next binds.
  api::ApiRunnerPtr api;
  // The settings the controller shares with the run: log level, runtime
  // directory, the reload queue (set by the run once its reload task runs).
  api::GlobalStatePtr global;
  inbound::InboundManagerPtr inbound_manager;
  // With "respect-rules": how the nameservers' queries reach the rules.
  std::shared_ptr<dns::RouterRuleDispatch> rule_dispatch;
  // The listeners the inbound providers delivered; none without providers.
  ProviderSet providers;
  // Starts the groups' periodic checks, held back while the set was built.
  std::function<void(boost::asio::any_io_executor)> start_group_checks;
  // The configuration's IPv6 switch, handed to the DNS listener and the controller.
  bool ipv6 = false;
  // The host's key for the encrypted fake-IP file; a reload keeps it.
  std::optional<std::array<std::uint8_t, 32>> fake_ip_cache_key;
  // The component set's own token (a child of the engine's); cancelling it
  // stops the set's background tasks (cache flush, statistics ticker).
  runtime::CancellationToken token;
};

}  // namespace skarn::app::engine

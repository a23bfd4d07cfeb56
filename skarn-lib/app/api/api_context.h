#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "skarn-lib/app/api/controller_settings.h"
#include "skarn-lib/app/api/global_state.h"
#include "skarn-lib/app/api/log_broadcast.h"
#include "skarn-lib/app/dispatcher/dispatcher.h"
#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/app/inbound/inbound_manager.h"
#include "skarn-lib/app/inbound/provider_users.h"
#include "skarn-lib/app/outbound/outbound_manager.h"
#include "skarn-lib/app/profile/cache_file.h"
#include "skarn-lib/app/router/router.h"
#include "skarn-lib/config/internal/dns_config.h"

namespace skarn::app::api {

// What the controller reaches of one running component set: the settings
// copied at start and shared handles of the components (owned by the engine).
struct ApiContext {
  std::filesystem::path working_dir;
  ControllerSettings settings;
  std::optional<config::DnsListenSet> dns_listen;
  std::shared_ptr<dispatcher::StatisticsManager> statistics;
  outbound::OutboundManagerPtr outbound_manager;
  profile::CacheFilePtr cache;
  dispatcher::DispatcherPtr dispatcher;
  inbound::InboundManagerPtr inbound_manager;
  router::RouterPtr router;
  dns::DnsResolverPtr resolver;
  // None in tests that build routes without an engine.
  GlobalStatePtr global;
  // The log events /ws/logs streams; none stands for the process's own.
  std::shared_ptr<LogBroadcast> logs;
  // The inbound providers' listeners; none without providers.
  std::shared_ptr<inbound::ProviderListeners> provider_listeners;
};

}  // namespace skarn::app::api

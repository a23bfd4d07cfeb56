#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/app/inbound/provider_users.h"
#include "skarn-lib/app/http/download_fn.h"
#include "skarn-lib/config/internal/internal_config.h"

namespace skarn::app::engine {

// The providers' listener lists and their listeners. start() runs them (in
// start_services, after an older set let go of its ports); cancelling
// `token` stops them, and stopped() completes once every one of them has
// released its sockets.
struct ProviderSet {
  std::shared_ptr<inbound::ProviderListeners> listeners;
  std::vector<std::pair<std::string, std::vector<config::InboundOpts>>> lists;
  runtime::CancellationToken token;

  void start(boost::asio::any_io_executor executor) const;
  boost::asio::awaitable<void> stopped() const;
};

// Reads every inbound provider's listener list once (a file under the
// runtime directory, or an address downloaded to the provider's path); its
// listeners are built with `build` when the set starts. A provider that fails is logged
// ("invalid inbound provider URL: {}", "inbound provider init failed: {}")
// and skipped; a good one logs "inbound provider '{}' initialised ({}
// listeners)". Periodic updates come with the provider fetchers.
boost::asio::awaitable<ProviderSet> load_inbound_providers(
    const config::OrderedTable<config::InboundProviderDef>& providers, std::filesystem::path working_dir,
    utils::DownloadFn download, inbound::InboundBuilder build, runtime::CancellationToken token);

}  // namespace skarn::app::engine

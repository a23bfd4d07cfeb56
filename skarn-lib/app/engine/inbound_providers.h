#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "skarn-lib/app/inbound/inbound_manager.h"
#include "skarn-lib/app/inbound/provider_users.h"
#include "skarn-lib/common/download/download_fn.h"
#include "skarn-lib/config/internal/internal_config.h"

namespace skarn::app::engine {

// Reads every inbound provider's listener list once (a file under the
// runtime directory, or an address downloaded to the provider's path) and
// starts its listeners with `handlers`. A provider that fails is logged
// ("invalid inbound provider URL: {}", "inbound provider init failed: {}")
// and skipped; a good one logs "inbound provider '{}' initialised ({}
// listeners)". Periodic updates come with the provider fetchers.
boost::asio::awaitable<std::shared_ptr<inbound::ProviderListeners>> load_inbound_providers(
    const config::OrderedTable<config::InboundProviderDef>& providers, std::filesystem::path working_dir,
    utils::DownloadFn download, inbound::HandlerBuilder handlers, runtime::CancellationToken token);

}  // namespace skarn::app::engine

#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/app/inbound/provider_users.h"
#include "skarn-lib/app/remote_content_manager/fetcher.h"
#include "skarn-lib/config/internal/internal_config.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::app::engine {

using ListenerList = std::vector<config::InboundOpts>;

// The providers' fetchers and the newest list each delivered. Until the
// set starts, a refresh only replaces its provider's list; once started,
// every new list is reconciled with the running listeners at once.
struct ProviderFeeds {
  std::mutex mutex;
  bool started = false;
  bool stopped = false;
  std::vector<std::pair<std::string, ListenerList>> lists;
  std::vector<remote::Fetcher<ListenerList>> fetchers;
};

// The providers' listener lists and their listeners. start() runs them (in
// start_services, after an older set let go of its ports); stop() ends the
// refreshes and cancelling `token` stops the listeners; stopped() completes
// once every one of them has released its sockets.
struct ProviderSet {
  std::shared_ptr<inbound::ProviderListeners> listeners;
  std::shared_ptr<ProviderFeeds> feeds;
  runtime::CancellationToken token;

  void start(boost::asio::any_io_executor executor) const;
  void stop() const;
  boost::asio::awaitable<void> stopped() const;
};

// Reads every inbound provider's listener list once (a file under the
// runtime directory, or an address whose last good copy is kept at the
// provider's path and used when a download fails); its listeners are built
// with `build` when the set starts. A provider with an interval is read
// again at each interval, and a changed list is reconciled with the running
// listeners (users replaced in place, new listeners started, vanished ones
// stopped). A provider that fails is logged ("invalid inbound provider URL:
// {}", "failed to create inbound provider: {}", "inbound provider init
// failed: {}") and skipped; a good one logs "inbound provider '{}'
// initialised ({} listeners)".
boost::asio::awaitable<ProviderSet> load_inbound_providers(
    const config::OrderedTable<config::InboundProviderDef>& providers, std::filesystem::path working_dir,
    dns::DnsResolverPtr resolver, inbound::InboundBuilder build, runtime::CancellationToken token);

}  // namespace skarn::app::engine

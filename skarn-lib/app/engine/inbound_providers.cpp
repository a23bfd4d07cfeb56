/*
 * Fetches lists of listeners from HTTP or file providers and feeds them to the object that runs
 * those listeners. Loading makes one fetcher per provider, waits for its first list and records it
 * in the shared feeds. start() hands the recorded lists over once; from then on a refresh goes
 * straight to the listeners, and after stop() it is dropped. The feeds' mutex guards the started
 * and stopped flags, the lists and the fetchers, because refreshes arrive from tasks of their own.
 */
#include "skarn-lib/app/engine/inbound_providers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::app::engine {

namespace {

constexpr std::string_view kInboundProvidersLog = "skarn::app::engine";

// The parser given to each fetcher. Merge keys are resolved inside doc itself, so that step must
// come before the scheme is read; its result is needed just for the error.
Result<ListenerList> parse_listeners(std::string_view text) {
  auto doc = config::yaml::parse_document(text);
  if (!doc) return std::move(doc).error();
  auto merged = config::yaml::apply_merge_keys(*doc);
  if (!merged) return std::move(merged).error();
  return config::read_provider_scheme(*doc, config::yaml::Path());
}

// Holds its arguments for the whole reconciliation.
boost::asio::awaitable<void> apply_lists(std::shared_ptr<inbound::ProviderListeners> listeners,
                                         std::vector<std::pair<std::string, ListenerList>> lists) {
  // Providers are reconciled one after another, in the order their lists were recorded.
  for (auto& [provider, entries] : lists) {
    std::string name = provider;
    co_await listeners->apply_provider_users(std::move(name), std::move(entries));
  }
}

// A refresh may come before the start-up records the first list (the
// refresh task runs on its own): the newer one stays.
void keep_newest(ProviderFeeds& feeds, const std::string& provider, ListenerList list, bool first = false) {
  // If a refresh has already stored list B when start-up brings its first list A, A is discarded
  // because first is set. Without first, the new list replaces the stored one.
  for (auto& [name, entries] : feeds.lists) {
    if (name != provider) continue;
    if (!first) entries = std::move(list);
    return;
  }
  feeds.lists.emplace_back(provider, std::move(list));
}

// A refreshed list: kept until the set starts, reconciled once it runs.
boost::asio::awaitable<void> deliver(std::weak_ptr<ProviderFeeds> weak_feeds,
                                     std::shared_ptr<inbound::ProviderListeners> listeners, std::string provider,
                                     ListenerList list) {
  auto feeds = weak_feeds.lock();
  if (!feeds) co_return;
  {
    // The lock covers the decision alone and is released before the co_await below, so the mutex
    // is not held while the coroutine is suspended. stopped is tested first because started stays
    // true after a stop.
    std::lock_guard lock(feeds->mutex);
    if (feeds->stopped) co_return;
    if (!feeds->started) {
      keep_newest(*feeds, provider, std::move(list));
      co_return;
    }
  }
  co_await listeners->apply_provider_users(std::move(provider), std::move(list));
}

}  // namespace

// Works once: a second call, or one after stop(), does nothing. Setting started and copying the
// lists under one lock means a refresh is either part of the copy or sees started and delivers
// itself.
void ProviderSet::start(boost::asio::any_io_executor executor) const {
  if (!listeners || !feeds) return;
  std::vector<std::pair<std::string, ListenerList>> lists;
  {
    std::lock_guard lock(feeds->mutex);
    if (feeds->started || feeds->stopped) return;
    feeds->started = true;
    lists = feeds->lists;
  }
  if (lists.empty()) return;
  // Detached, so start() returns before the listeners are reconciled; the coroutine shares
  // ownership of them until it is done.
  boost::asio::co_spawn(executor, apply_lists(listeners, std::move(lists)), boost::asio::detached);
}

void ProviderSet::stop() const {
  if (!feeds) return;
  // Declared outside the locked block so that the fetchers are destroyed after the mutex is
  // released; their refresh callbacks take the same mutex.
  std::vector<remote::Fetcher<ListenerList>> ending;
  {
    std::lock_guard lock(feeds->mutex);
    feeds->stopped = true;
    ending = std::move(feeds->fetchers);
    feeds->fetchers.clear();
  }
  // Dropping a fetcher ends its refresh task.
}

boost::asio::awaitable<void> ProviderSet::stopped() const {
  if (listeners) co_await listeners->wait_stopped();
}

// A provider that fails is logged and skipped, and the rest still load. The providers table is
// taken by reference and read across suspensions, so the caller must keep it alive until this
// coroutine ends.
boost::asio::awaitable<ProviderSet> load_inbound_providers(
    const config::OrderedTable<config::InboundProviderDef>& providers, std::filesystem::path working_dir,
    dns::DnsResolverPtr resolver, inbound::InboundBuilder build, runtime::CancellationToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Without a builder the lists still load, but building any listener from them reports an error.
  if (!build) {
    build = [](const config::InboundOpts& opts) -> Result<proxy::inbound::InboundHandlerPtr> {
      return SkarnError::other(fmt::format("no listener for {}", opts.common.name));
    };
  }
  auto listeners = std::make_shared<inbound::ProviderListeners>(executor, token, std::move(build));
  auto feeds = std::make_shared<ProviderFeeds>();

  log::debug(kInboundProvidersLog, "loading inbound providers");
  for (const auto& [name, def] : providers) {
    remote::ProviderVehiclePtr vehicle;
    std::chrono::seconds interval{0};
    if (const auto* http = std::get_if<config::InboundHttpProvider>(&def)) {
      // Checks the form only: parse_uri wants a scheme, so a relative reference is rejected here.
      // The vehicle is given the original string.
      auto url = boost::urls::parse_uri(http->url);
      if (!url) {
        log::error(kInboundProvidersLog, "invalid inbound provider URL: {}", url.error().message());
        continue;
      }
      // The last good copy lives at the provider's path.
      const std::filesystem::path copy = working_dir / http->path;
      // A directory that already exists is not an error. The error_code overload reports failure
      // without throwing, so one bad path does not end the whole load.
      std::error_code ec;
      std::filesystem::create_directories(copy.parent_path(), ec);
      if (ec) {
        log::error(kInboundProvidersLog, "failed to create inbound provider: {}",
                   SkarnError::io(ec, copy.parent_path().string()).display());
        continue;
      }
      vehicle = std::make_shared<remote::HttpVehicle>(http->url, copy, std::nullopt, resolver);
      interval = std::chrono::seconds(http->interval);
    } else {
      const auto& file = std::get<config::InboundFileProvider>(def);
      vehicle = std::make_shared<remote::FileVehicle>(working_dir / file.path);
      interval = std::chrono::seconds(file.interval.value_or(0));
    }
    // The feeds own the fetchers and each fetcher owns its callback, so a shared pointer here
    // would be a cycle that keeps them all alive.
    std::weak_ptr<ProviderFeeds> weak_feeds = feeds;
    remote::Fetcher<ListenerList>::OnUpdate on_update = [weak_feeds, listeners, name = name](ListenerList list) {
      return deliver(weak_feeds, listeners, name, std::move(list));
    };
    remote::Fetcher<ListenerList> fetcher(name, interval, std::move(vehicle), &parse_listeners, std::move(on_update),
                                          false);
    // Providers load in turn, so a slow one delays those after it. On failure the fetcher is
    // dropped with this iteration, and the provider has no part in the resulting set.
    auto list = co_await fetcher.initial();
    if (!list) {
      log::error(kInboundProvidersLog, "inbound provider init failed: {}", list.error().display());
      continue;
    }
    log::info(kInboundProvidersLog, "inbound provider '{}' initialised ({} listeners)", name, list->size());
    std::lock_guard lock(feeds->mutex);
    keep_newest(*feeds, name, std::move(list).value(), true);
    feeds->fetchers.push_back(std::move(fetcher));
  }
  co_return ProviderSet{listeners, std::move(feeds), token};
}

}  // namespace skarn::app::engine

#include "skarn-lib/app/engine/inbound_providers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::app::engine {

// How many provider listeners are serving, and who waits for none.
struct ServingCount {
  std::mutex mutex;
  std::size_t running = 0;
  std::vector<std::function<void()>> waiters;

  void done() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      if (--running == 0) wake.swap(waiters);
    }
    for (auto& w : wake) w();
  }
};

void ProviderSet::start(boost::asio::any_io_executor executor) const {
  if (!listeners || lists.empty()) return;
  boost::asio::co_spawn(
      executor,
      [listeners = listeners, lists = lists]() mutable -> boost::asio::awaitable<void> {
        for (auto& [provider, entries] : lists) {
          std::string name = provider;
          co_await listeners->apply_provider_users(name, std::move(entries));
        }
      },
      boost::asio::detached);
}

boost::asio::awaitable<void> ProviderSet::stopped() const {
  if (!serving) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(serving->mutex);
      if (serving->running == 0) co_return;
      serving->waiters.push_back(
          [timer] { boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

namespace {

constexpr std::string_view kInboundProvidersLog = "skarn::app::engine";

Result<std::vector<config::InboundOpts>> read_listeners(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return SkarnError::io_errno(errno, file.string());
  std::stringstream text;
  text << in.rdbuf();
  auto doc = config::yaml::parse_document(text.str());
  if (!doc) return std::move(doc).error();
  auto merged = config::yaml::apply_merge_keys(*doc);
  if (!merged) return std::move(merged).error();
  return config::read_provider_scheme(*doc, config::yaml::Path());
}

// One provider listener's loops, owned by the coroutine frame; counted
// while they run (also when the frame is destroyed with the loop).
boost::asio::awaitable<void> serve_listener(inbound::ListenerHandler handler, std::shared_ptr<ServingCount> count) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(count->mutex);
    ++count->running;
  }
  struct Done {
    std::shared_ptr<ServingCount> count;
    ~Done() { count->done(); }
  } done{count};
  if (handler.tcp && handler.udp) {
    co_await (handler.listen_tcp() && handler.listen_udp());
  } else if (handler.tcp) {
    (void)co_await handler.listen_tcp();
  } else if (handler.udp) {
    (void)co_await handler.listen_udp();
  }
}

}  // namespace

boost::asio::awaitable<ProviderSet> load_inbound_providers(
    const config::OrderedTable<config::InboundProviderDef>& providers, std::filesystem::path working_dir,
    utils::DownloadFn download, inbound::HandlerBuilder handlers, runtime::CancellationToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto serving = std::make_shared<ServingCount>();
  inbound::BuildListener build = [handlers, serving](const config::InboundOpts& opts) -> Result<inbound::BuiltListener> {
    auto handler = handlers ? handlers(opts) : std::nullopt;
    if (!handler) return SkarnError::other(fmt::format("no listener for {}", opts.common.name));
    auto users = std::static_pointer_cast<inbound::InboundUserList>(handler->users);
    return inbound::BuiltListener{[h = *handler, serving] { return serve_listener(h, serving); }, users};
  };
  auto listeners = std::make_shared<inbound::ProviderListeners>(executor, token, std::move(build));
  std::vector<std::pair<std::string, std::vector<config::InboundOpts>>> lists;

  log::debug(kInboundProvidersLog, "loading inbound providers");
  for (const auto& [name, def] : providers) {
    std::filesystem::path file;
    if (const auto* http = std::get_if<config::InboundHttpProvider>(&def)) {
      auto url = boost::urls::parse_uri(http->url);
      if (!url) {
        log::error(kInboundProvidersLog, "invalid inbound provider URL: {}", url.error().message());
        continue;
      }
      file = working_dir / http->path;
      std::string address = http->url;
      std::filesystem::path target = file;
      auto fetched = co_await download(address, target);
      if (!fetched) {
        log::error(kInboundProvidersLog, "inbound provider init failed: {}", fetched.error().display());
        continue;
      }
    } else {
      file = working_dir / std::get<config::InboundFileProvider>(def).path;
    }
    auto read = [file] { return read_listeners(file); };
    auto list = co_await runtime::run_blocking(read);
    if (!list) {
      log::error(kInboundProvidersLog, "inbound provider init failed: {}", list.error().display());
      continue;
    }
    log::info(kInboundProvidersLog, "inbound provider '{}' initialised ({} listeners)", name, list->size());
    lists.emplace_back(name, std::move(list).value());
  }
  co_return ProviderSet{listeners, std::move(lists), token, serving};
}

}  // namespace skarn::app::engine

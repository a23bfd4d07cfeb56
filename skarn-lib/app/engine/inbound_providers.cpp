#include "skarn-lib/app/engine/inbound_providers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <fstream>
#include <sstream>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::app::engine {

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
  if (listeners) co_await listeners->wait_stopped();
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

}  // namespace

boost::asio::awaitable<ProviderSet> load_inbound_providers(
    const config::OrderedTable<config::InboundProviderDef>& providers, std::filesystem::path working_dir,
    utils::DownloadFn download, inbound::InboundBuilder build, runtime::CancellationToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (!build) {
    build = [](const config::InboundOpts& opts) -> Result<proxy::inbound::InboundHandlerPtr> {
      return SkarnError::other(fmt::format("no listener for {}", opts.common.name));
    };
  }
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
  co_return ProviderSet{listeners, std::move(lists), token};
}

}  // namespace skarn::app::engine

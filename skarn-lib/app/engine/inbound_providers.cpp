#include "skarn-lib/app/engine/inbound_providers.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <fstream>
#include <sstream>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::app::engine {

namespace {

constexpr std::string_view kTarget = "skarn::app::engine";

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

// One provider listener's loops, owned by the coroutine frame.
boost::asio::awaitable<void> serve_listener(inbound::ListenerHandler handler) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (handler.tcp && handler.udp) {
    co_await (handler.listen_tcp() && handler.listen_udp());
  } else if (handler.tcp) {
    (void)co_await handler.listen_tcp();
  } else if (handler.udp) {
    (void)co_await handler.listen_udp();
  }
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<inbound::ProviderListeners>> load_inbound_providers(
    const config::OrderedTable<config::InboundProviderDef>& providers, std::filesystem::path working_dir,
    utils::DownloadFn download, inbound::HandlerBuilder handlers, runtime::CancellationToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  inbound::BuildListener build = [handlers](const config::InboundOpts& opts) -> Result<inbound::BuiltListener> {
    auto handler = handlers ? handlers(opts) : std::nullopt;
    if (!handler) return SkarnError::other(fmt::format("no listener for {}", opts.common.name));
    auto users = std::static_pointer_cast<inbound::InboundUserList>(handler->users);
    return inbound::BuiltListener{[h = *handler] { return serve_listener(h); }, users};
  };
  auto listeners = std::make_shared<inbound::ProviderListeners>(executor, token, std::move(build));

  log::debug(kTarget, "loading inbound providers");
  for (const auto& [name, def] : providers) {
    std::filesystem::path file;
    if (const auto* http = std::get_if<config::InboundHttpProvider>(&def)) {
      auto url = boost::urls::parse_uri(http->url);
      if (!url) {
        log::error(kTarget, "invalid inbound provider URL: {}", url.error().message());
        continue;
      }
      file = working_dir / http->path;
      std::string address = http->url;
      std::filesystem::path target = file;
      auto fetched = co_await download(address, target);
      if (!fetched) {
        log::error(kTarget, "inbound provider init failed: {}", fetched.error().display());
        continue;
      }
    } else {
      file = working_dir / std::get<config::InboundFileProvider>(def).path;
    }
    auto read = [file] { return read_listeners(file); };
    auto list = co_await runtime::run_blocking(read);
    if (!list) {
      log::error(kTarget, "inbound provider init failed: {}", list.error().display());
      continue;
    }
    std::size_t count = list->size();
    std::string provider = name;
    co_await listeners->apply_provider_users(provider, std::move(list).value());
    log::info(kTarget, "inbound provider '{}' initialised ({} listeners)", name, count);
  }
  co_return listeners;
}

}  // namespace skarn::app::engine

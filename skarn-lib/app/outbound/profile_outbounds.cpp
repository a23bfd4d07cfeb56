/*
 * Turns a profile's proxy table into outbound handlers, then links the handlers that dial through
 * another proxy. Building reads the entries that are not built in, converts them to options as one
 * batch and makes a handler from each result; an entry that cannot be built is logged and left
 * out. Linking comes second, because it follows dialer names through a lookup that must already
 * know the handlers they refer to.
 */
#include "skarn-lib/app/outbound/profile_outbounds.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "skarn-lib/app/outbound/outbound_factories.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/direct/direct_connector.h"
#include "skarn-lib/proxy/proxy_connector.h"

namespace skarn::app::outbound {

namespace {

constexpr const char* kTarget = "skarn::app::outbound";

}  // namespace

std::vector<proxy::AnyOutboundHandler> build_profile_outbounds(
    const config::OrderedTable<config::ProxyEntry>& proxies) {
  std::vector<config::proxy::OutboundProxyProtocol> entries;
  const config::yaml::Path root;
  const auto path = root.key("proxies");
  std::size_t index = 0;
  for (const auto& [name, entry] : proxies) {
    // Built-in entries are passed over before the index moves, so the path counts only the others:
    // with a built-in entry first and two more after it, those two get index 0 and 1.
    if (entry.builtin != config::ProxyEntry::Builtin::None) continue;
    // The profile reader read every entry already; a failure here cannot
    // happen, and would only leave the entry out.
    auto read = config::proxy::read_proxy_entry(entry.raw, path.index(index++));
    if (read.ok()) entries.push_back(std::move(read).value());
  }
  auto load = config::proxy::load_outbound_options(std::move(entries));
  std::vector<proxy::AnyOutboundHandler> handlers;
  for (auto& loaded : load.loaded) {
    auto built = build_outbound(std::move(loaded.options));
    if (!built.ok()) {
      log::error(kTarget, "failed to load {} outbound {}: {}", loaded.kind, loaded.name, built.error());
    } else if (auto handler = std::move(built).value()) {
      handlers.push_back(std::move(handler));
    } else {
      log::warn(kTarget, "{} outbound {} has no handler yet, skipping", loaded.kind, loaded.name);
    }
  }
  return handlers;
}

boost::asio::awaitable<Result<void>> register_dialer_connectors(const std::vector<proxy::AnyOutboundHandler>& handlers,
                                                         FindOutbound find) {
  log::debug(kTarget, "initializing connectors");
  std::map<std::string, proxy::RemoteConnectorPtr> connectors;
  for (const auto& handler : handlers) {
    auto dialer_name = handler->dialer_proxy_name();
    if (!dialer_name) continue;
    // Follow the chain of dialer proxies; coming back to a name already on
    // it is a loop.
    std::vector<std::string> chain = {handler->name()};
    // The start counts as visited. For a -> b -> c -> b the second b cannot be inserted, so the
    // loop is found although a is not part of it.
    std::set<std::string> seen = {handler->name()};
    for (auto next = dialer_name; next;) {
      auto hop = find(*next);
      if (!hop) co_return SkarnError::invalid_config(fmt::format("connector {} not found", *next));
      chain.push_back(*next);
      if (!seen.insert(*next).second) {
        co_return SkarnError::invalid_config(fmt::format("dialer proxy loop: {}", fmt::join(chain, " -> ")));
      }
      next = hop->dialer_proxy_name();
    }
    auto& connector = connectors[*dialer_name];
    // The first handler naming a dialer creates the connector. The walk above has already shown
    // that the lookup knows this name.
    if (!connector) {
      connector = std::make_shared<proxy::ProxyConnector>(find(*dialer_name), proxy::direct::DirectConnector::shared());
    }
    co_await handler->register_connector(connector);
  }
  co_return Result<void>();
}

}  // namespace skarn::app::outbound

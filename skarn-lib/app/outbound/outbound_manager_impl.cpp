/*
 * Builds the table of outbound handlers and groups, answers lookups by name and shuts the handlers
 * down. create first initialises the proxy providers and puts the plain handlers into a local map.
 * It then sorts the groups so that members come before the groups listing them, builds each group
 * from that map, adds GLOBAL and registers the dialer connectors. The finished map moves into
 * handlers_ under mutex_, where lookups read it with a shared lock. Names known to have no handler
 * travel in a pending set, and groups leave them out instead of failing.
 */
#include "skarn-lib/app/outbound/outbound_manager_impl.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "skarn-lib/app/outbound/outbound_factories.h"
#include "skarn-lib/app/outbound/proxy_set_provider.h"
#include "skarn-lib/app/remote_content_manager/proxies/plain_provider.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/config/proxy/outbound_options.h"
#include "skarn-lib/proxy/direct/direct_connector.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/app/outbound/smart_stats_cache.h"
#include "skarn-lib/proxy/group/fallback.h"
#include "skarn-lib/proxy/group/load_balance.h"
#include "skarn-lib/proxy/group/relay.h"
#include "skarn-lib/proxy/group/selector.h"
#include "skarn-lib/proxy/group/smart.h"
#include "skarn-lib/proxy/group/url_test.h"
#include "skarn-lib/proxy/proxy_connector.h"
#include "skarn-lib/proxy/reject/reject_handler.h"

namespace skarn::app::outbound {

namespace {

constexpr const char* kTarget = "skarn::app::outbound";

using HandlerMap = std::map<std::string, proxy::AnyOutboundHandler>;

SkarnError invalid(std::string text) { return SkarnError::invalid_config(std::move(text)); }

// The health-check settings a group's own list gets, by kind.
struct GroupCheck {
  std::uint64_t interval = 0;
  bool lazy = true;
};

GroupCheck group_check_of(const config::OutboundGroupProtocol& def) {
  return std::visit(
      [](const auto& kind) -> GroupCheck {
        using K = std::decay_t<decltype(kind)>;
        // lazy counts as false for these kinds when the profile leaves it out, unlike the struct's
        // default of true. An interval of 300 without lazy gives {300, false}.
        if constexpr (std::is_same_v<K, config::group::UrlTest> || std::is_same_v<K, config::group::Fallback> ||
                      std::is_same_v<K, config::group::LoadBalance>) {
          return {kind.interval, kind.lazy.value_or(false)};
        } else if constexpr (std::is_same_v<K, config::group::Smart>) {
          return {0, kind.lazy.value_or(false)};
        } else {
          return {0, true};
        }
      },
      def.kind);
}

// State shared by the steps of one group build. Its references point into the inputs, the manager
// and the local map of create, so it must not outlive that coroutine. built and pending grow while
// the groups are made, which is how a later group sees the outcome of an earlier one.
struct GroupBuild {
  const HandlerMap& built;
  std::set<std::string>& pending;
  const remote::ProxyManagerPtr& proxy_manager;
  std::map<std::string, remote::ProxyProviderPtr>& providers;
  bool run_health_checks;
  asio::any_io_executor executor;
  // Where the groups' checks wait when they are deferred; null: they start
  // with their group.
  std::vector<std::shared_ptr<remote::PlainProvider>>* held_checks = nullptr;
};

// The group's providers: its own list first (as a provider named after
// the group), then the providers it uses.
Result<std::vector<remote::ProxyProviderPtr>> load_group_providers(const config::OutboundGroupProtocol& def,
                                                                   GroupBuild& build) {
  const auto& common = def.common();
  const auto check = group_check_of(def);
  std::vector<remote::ProxyProviderPtr> out;
  if (common.proxies && !common.proxies->empty()) {
    // A group stored under one of these names would take the place of the built-in handler in the
    // table.
    if (common.name == "DIRECT" || common.name == "REJECT") {
      return invalid(fmt::format("proxy group name `{}` is reserved", common.name));
    }
    std::vector<proxy::AnyOutboundHandler> members;
    members.reserve(common.proxies->size());
    for (const auto& name : *common.proxies) {
      // This finds plain outbounds and also groups made earlier; the sort in create guarantees
      // that a listed group is already here.
      auto it = build.built.find(name);
      if (it != build.built.end()) {
        members.push_back(it->second);
      } else if (build.pending.count(name)) {
        log::warn(kTarget, "proxy {} has no handler yet, left out of group {}", name, common.name);
      } else {
        return invalid(fmt::format("proxy {} not found", name));
      }
    }
    // Every listed member may be pending: then the group has no list of its own.
    if (!members.empty()) {
      // A group with its own `url` checks every member there, DIRECT and
      // nested groups too: a profile that points its checks at a local
      // address means no check leaves for the built-in host.
      auto health = std::make_shared<remote::ProviderHealthCheck>(members, common.url.value_or(kDefaultTestUrl),
                                                                  check.interval, check.lazy, build.proxy_manager);
      // A held check needs checks to be enabled and a queue to wait in. The provider is then
      // created with its check off and queued for start_health_checks.
      const bool held = build.run_health_checks && build.held_checks;
      // The health check is made before this call because it reads members, which are moved away
      // here.
      auto plain = remote::PlainProvider::create(common.name, std::move(members), std::move(health),
                                                 build.run_health_checks && !held, build.executor);
      if (!plain.ok()) return invalid(fmt::format("invalid provider config: {}", plain.error().text()));
      if (held) build.held_checks->push_back(plain.value());
      remote::ProxyProviderPtr provider = std::move(plain).value();
      // Stored under the group's name, so the `use` list of a group built later can find it too. A
      // provider already stored under that name is replaced in the map.
      build.providers[common.name] = provider;
      out.push_back(std::move(provider));
    }
  }
  if (common.use) {
    for (const auto& name : *common.use) {
      auto it = build.providers.find(name);
      if (it == build.providers.end()) {
        return invalid(fmt::format("proxy provider `{}` referenced by group `{}` was not found", name, common.name));
      }
      out.push_back(it->second);
    }
  }
  return out;
}

std::vector<proxy::ProxyProviderPtr> as_group_providers(const std::vector<remote::ProxyProviderPtr>& providers) {
  // The range constructor converts each pointer to the type the groups take. The providers
  // themselves stay shared with the manager's map.
  return {providers.begin(), providers.end()};
}

// The group of every kind but select, which the build makes itself (it
// reads the stored selection and registers the control view). Smart groups
// keep their learning in the profile cache only while health checks run.
proxy::AnyOutboundHandler build_member_group(const config::OutboundGroupProtocol& def,
                                             std::vector<proxy::ProxyProviderPtr> providers, const GroupBuild& build,
                                             const profile::CacheFilePtr& cache) {
  namespace group = proxy::group;
  const auto& common = def.common();
  group::GroupOptions options{common.name, common.url, common.icon};
  const auto& records = build.proxy_manager;
  // Only the branch for the active kind runs, so options and providers are moved out once at most
  // although several branches name them.
  return std::visit(
      [&](const auto& kind) -> proxy::AnyOutboundHandler {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, config::group::Relay>) {
          return std::make_shared<group::Relay>(std::move(options), std::move(providers));
        } else if constexpr (std::is_same_v<K, config::group::UrlTest>) {
          return std::make_shared<group::UrlTest>(std::move(options), std::move(providers), records,
                                                  kind.tolerance.value_or(0));
        } else if constexpr (std::is_same_v<K, config::group::Fallback>) {
          return std::make_shared<group::Fallback>(std::move(options), std::move(providers), records);
        } else if constexpr (std::is_same_v<K, config::group::LoadBalance>) {
          // The cast goes by number from the profile's enum to the group's enum, so both have to
          // keep the same values for the same strategies.
          const auto strategy = static_cast<group::BalanceStrategy>(
              kind.strategy.value_or(config::LoadBalanceStrategy::ConsistentHashing));
          group::LoadBalanceOptions balance{std::move(options), kind.udp.value_or(true), strategy};
          return std::make_shared<group::LoadBalance>(std::move(balance), std::move(providers), records);
        } else if constexpr (std::is_same_v<K, config::group::Smart>) {
          group::SmartStatsStorePtr store;
          if (build.run_health_checks && cache) store = std::make_shared<CacheSmartStats>(cache);
          group::SmartOptions smart{std::move(options), kind.udp.value_or(true), kind.max_retries,
                                    kind.bandwidth_weight};
          return group::SmartHandler::create(std::move(smart), std::move(providers), records, std::move(store),
                                             build.executor);
        } else {
          // A select group would end here, but create handles that kind before it calls this
          // function. A null result would go into the table and be dereferenced by
          // register_connectors.
          return nullptr;
        }
      },
      def.kind);
}

// Gives every handler that names a dialer proxy a connector through that
// outbound (over DIRECT); handlers naming the same one share it.
asio::awaitable<Result<void>> register_connectors(const HandlerMap& handlers) {
  log::debug(kTarget, "initializing connectors");
  std::map<std::string, proxy::RemoteConnectorPtr> connectors;
  // By this time the map holds the groups and GLOBAL as well, so a dialer name may refer to a
  // group.
  for (const auto& [name, handler] : handlers) {
    auto dialer = handler->dialer_proxy_name();
    if (!dialer) continue;
    // Coming back to a name already on the chain would make every connect
    // dial itself without end.
    std::vector<std::string> chain = {name};
    std::set<std::string> seen = {name};
    // Follows the dialer names hop by hop. Each step either adds a new name to seen or returns, so
    // the walk ends. If a dials through b and b through a, the chain becomes a, b, a; the second a
    // is refused and the error shows a -> b -> a.
    for (auto next = dialer; next;) {
      auto hop = handlers.find(*next);
      // A missing name at any hop fails the whole build, not only one in the handler's own
      // options.
      if (hop == handlers.end()) co_return invalid(fmt::format("connector {} not found", *next));
      chain.push_back(*next);
      if (!seen.insert(*next).second) {
        co_return invalid(fmt::format("dialer proxy loop: {}", fmt::join(chain, " -> ")));
      }
      next = hop->second->dialer_proxy_name();
    }
    // The first handler to name this dialer creates a null entry, which is filled just below;
    // later ones find it filled.
    auto& connector = connectors[*dialer];
    if (!connector) {
      // at() cannot throw here, because the walk above has already found this name as its first
      // hop.
      connector = std::make_shared<proxy::ProxyConnector>(handlers.at(*dialer), proxy::direct::DirectConnector::shared());
    }
    co_await handler->register_connector(connector);
  }
  co_return Result<void>();
}

}  // namespace

// Chooses what GLOBAL selects when no choice is stored. The order is the first select group, the
// first group of another kind, the first name that is not built in, then the first name at all.
// With a url-test group auto followed by a select group pick, the answer is pick. It is empty only
// when both lists are empty.
std::optional<std::string> default_global_member(const std::vector<config::OutboundGroupProtocol>& group_defs,
                                                 const std::vector<std::string>& proxy_names) {
  for (const auto& def : group_defs) {
    if (std::holds_alternative<config::group::Select>(def.kind)) return def.name();
  }
  if (!group_defs.empty()) return group_defs.front().name();
  for (const auto& name : proxy_names) {
    if (name != "DIRECT" && name != "REJECT" && name != "GLOBAL" && name != "COMPATIBLE") return name;
  }
  if (!proxy_names.empty()) return proxy_names.front();
  return std::nullopt;
}

// Topological sort in place, with an edge from each group to each of its members. Names that
// nobody lists are taken first and written from the back, so members end up in front. If A lists B
// and B lists p1, A goes to slot 1 and B to slot 0. The definitions are moved out at the start, so
// after an error group_defs must not be used.
Result<void> proxy_groups_dag_sort(std::vector<config::OutboundGroupProtocol>& group_defs) {
  struct Node {
    // Empty for a name that appears as a member but is not a group, such as a plain outbound.
    std::optional<config::OutboundGroupProtocol> def;
    // How many listings of this name are still open. A member named twice in one list counts 2 and
    // is taken off twice, so duplicates balance out.
    std::size_t in = 0;
  };
  std::map<std::string, Node> graph;
  for (auto& def : group_defs) {
    auto& node = graph[def.name()];
    // The node may exist already because an earlier group lists this name, so only a filled def
    // marks a duplicate.
    if (node.def) return invalid(fmt::format("duplicate proxy group name: {}", def.name()));
    node.def = std::move(def);
    if (const auto& proxies = node.def->common().proxies) {
      // Inserting into a std::map leaves references to other nodes valid, so node and its list
      // survive the new entries made here.
      for (const auto& member : *proxies) ++graph[member].in;
    }
  }
  std::deque<std::string> queue;
  for (const auto& [name, node] : graph) {
    if (node.in == 0) queue.push_back(name);
  }
  std::size_t next = group_defs.size();
  while (!queue.empty()) {
    auto it = graph.find(queue.front());
    queue.pop_front();
    if (it->second.def) {
      if (const auto& proxies = it->second.def->common().proxies) {
        for (const auto& member : *proxies) {
          auto target = graph.find(member);
          if (target != graph.end() && --target->second.in == 0) queue.push_back(member);
        }
      }
      // Only groups take a slot. Nodes of plain outbounds are erased without one, so the count
      // runs down to 0 when every group could be placed.
      group_defs[--next] = std::move(*it->second.def);
    }
    graph.erase(it);
  }
  // Plain outbounds can be left over too, since a stuck group never releases its members. If no
  // group remains, the order is complete.
  if (graph.empty() || std::none_of(graph.begin(), graph.end(), [](const auto& n) { return n.second.def; })) {
    return {};
  }
  // What is left lies on a cycle or hangs on one: keep only the groups that
  // some remaining group lists, until nothing changes.
  std::set<std::string> cycle;
  for (const auto& [name, node] : graph) {
    if (node.def) cycle.insert(name);
  }
  for (bool changed = true; changed;) {
    changed = false;
    std::set<std::string> listed;
    for (const auto& name : cycle) {
      if (const auto& proxies = graph[name].def->common().proxies) listed.insert(proxies->begin(), proxies->end());
    }
    for (auto it = cycle.begin(); it != cycle.end();) {
      if (!listed.count(*it)) {
        it = cycle.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> quoted;
  // The set is sorted, so the message lists names alphabetically and not in loop order: groups b
  // and a that list each other give ["a", "b"].
  for (const auto& name : cycle) quoted.push_back(fmt::format("\"{}\"", name));
  return invalid(fmt::format("loop detected in proxy groups: [{}]", fmt::join(quoted, ", ")));
}

std::vector<proxy::AnyOutboundHandler> OutboundManagerImpl::load_handlers(
    const config::OrderedTable<config::ProxyEntry>& proxies, std::set<std::string>* pending) {
  std::vector<proxy::AnyOutboundHandler> handlers;
  const config::yaml::Path root;
  const auto path = root.key("proxies");
  // Counts only entries read from raw data. The built-ins continue before it is raised, so the
  // first proxy that is read gets index 0 in its path even when DIRECT and REJECT come before it.
  std::size_t index = 0;
  for (const auto& [name, entry] : proxies) {
    if (entry.builtin == config::ProxyEntry::Builtin::Direct) {
      handlers.push_back(proxy::direct::DirectHandler::create());
      continue;
    }
    if (entry.builtin == config::ProxyEntry::Builtin::Reject) {
      handlers.push_back(proxy::reject::RejectHandler::create(name));
      continue;
    }
    // The profile reader read every entry already; a failure here cannot
    // happen, and would only leave the entry out.
    auto read = config::proxy::read_proxy_entry(entry.raw, path.index(index++));
    if (!read.ok()) continue;
    // Read before the value is moved into the build call, as the log lines below still need it.
    const std::string_view kind = config::proxy::proxy_kind(read.value());
    auto built = try_build_entry_handler(std::move(read).value());
    if (!built.ok()) {
      // The name does not go into pending, so a group that lists this outbound fails later with a
      // not found error.
      log::error(kTarget, "failed to load {} outbound {}: {}", kind, name, built.error());
    } else if (!built.value()) {
      log::warn(kTarget, "{} outbound {} has no handler yet, skipping", kind, name);
      // Lets the group build tell this name from an unknown one and leave it out with a warning.
      if (pending) pending->insert(name);
    } else {
      handlers.push_back(std::move(built).value());
    }
  }
  return handlers;
}

// Builds the plain handlers right here, so create receives them ready. Fields such as the
// resolver, the cache store and the health check switches are not filled from the configuration; a
// caller sets them before create.
OutboundManagerInputs OutboundManagerImpl::inputs_from(const config::InternalConfig& config) {
  OutboundManagerInputs inputs;
  inputs.handlers = load_handlers(config.proxies, &inputs.pending);
  for (const auto& [name, def] : config.groups) inputs.group_defs.push_back(def);
  inputs.proxy_names = config.outbound_names;
  for (const auto& [name, def] : config.proxy_providers) inputs.provider_defs.emplace(name, def);
  inputs.mark = config.general.routing_mark;
  return inputs;
}

asio::awaitable<Result<std::shared_ptr<OutboundManagerImpl>>> OutboundManagerImpl::create(OutboundManagerInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  // The manager is not handed out before the final co_return, so its maps can be filled without
  // the lock until then.
  auto manager = std::make_shared<OutboundManagerImpl>();
  manager->proxy_manager_ = std::make_shared<remote::ProxyManager>(inputs.mark, inputs.resolver, inputs.test_tls);
  auto& providers = manager->providers_;

  log::debug(kTarget, "initializing proxy providers");
  for (auto& [name, def] : inputs.provider_defs) {
    ProxySetProviderSettings settings{name, def, inputs.cwd, inputs.resolver, manager->proxy_manager_,
                                      inputs.run_health_checks};
    auto provider = make_proxy_set_provider(std::move(settings), executor);
    if (!provider.ok()) co_return std::move(provider).error();
    providers[name] = std::move(provider).value();
  }
  // Providers are initialised one after another and before any group is built. One failure ends
  // the build, with an error that names the provider.
  for (const auto& [name, provider] : providers) {
    log::info(kTarget, "initializing provider {}", name);
    auto initialized = co_await provider->initialize();
    if (!initialized.ok()) {
      co_return invalid(fmt::format("proxy provider `{}` could not be initialized", name));
    }
    log::info(kTarget, "initialized provider {}", name);
  }

  log::debug(kTarget, "initializing handlers");
  // Taken before the sort below reorders group_defs, because the choice depends on profile order.
  const auto global_default = default_global_member(inputs.group_defs, inputs.proxy_names);
  HandlerMap built;
  for (auto& handler : inputs.handlers) {
    std::string name = handler->name();
    // The key is the name the handler itself reports. A later handler with the same name replaces
    // the earlier one.
    built[std::move(name)] = std::move(handler);
  }

  auto sorted = proxy_groups_dag_sort(inputs.group_defs);
  if (!sorted.ok()) co_return std::move(sorted).error();

  GroupBuild build{built, inputs.pending, manager->proxy_manager_, providers, inputs.run_health_checks, executor,
                   inputs.defer_health_checks ? &manager->held_checks_ : nullptr};
  for (const auto& def : inputs.group_defs) {
    auto group_providers = load_group_providers(def, build);
    if (!group_providers.ok()) co_return std::move(group_providers).error();
    // The emptiness test matters: all_of is true for an empty range, which would make a group
    // without members look pending.
    const bool listed_pending = def.common().proxies && !def.common().proxies->empty() &&
                                std::all_of(def.common().proxies->begin(), def.common().proxies->end(),
                                            [&](const std::string& n) { return inputs.pending.count(n) != 0; });
    if (group_providers->empty() && listed_pending && !def.common().use) {
      log::warn(kTarget, "{} group {} has only members without a handler yet, skipping", def.type_name(), def.name());
      // The skipped group becomes pending itself, so groups that list it drop it as well. If g1
      // lists only the pending p1 and g2 lists only g1, both are skipped; the sort ensures that g1
      // is handled first.
      inputs.pending.insert(def.name());
      continue;
    }
    if (group_providers->empty()) co_return invalid(fmt::format("proxy group {} has no proxies", def.name()));
    const auto* select = std::get_if<config::group::Select>(&def.kind);
    if (!select) {
      built[def.name()] = build_member_group(def, as_group_providers(*group_providers), build, inputs.cache_store);
      continue;
    }
    std::optional<std::string> stored;
    if (inputs.cache_store) stored = inputs.cache_store->get_selected(def.name());
    proxy::group::SelectorOptions options{def.name(), select->udp.value_or(true), def.common().url,
                                          def.common().icon};
    auto selecting = proxy::group::Selector::create(std::move(options), as_group_providers(*group_providers),
                                                    std::move(stored));
    auto selector = co_await std::move(selecting);
    built[def.name()] = selector;
    manager->selectors_[def.name()] = selector;
  }

  // GLOBAL: every outbound and group in profile order; names the profile
  // does not list come after, in table order.
  std::unordered_map<std::string, std::size_t> position;
  // emplace keeps the first position if a name occurs twice.
  for (std::size_t i = 0; i < inputs.proxy_names.size(); ++i) position.emplace(inputs.proxy_names[i], i);
  std::vector<std::pair<std::size_t, proxy::AnyOutboundHandler>> ordered;
  ordered.reserve(built.size());
  for (const auto& [name, handler] : built) {
    auto it = position.find(name);
    // A name missing from the profile order gets the position one past the last: with 3 listed
    // names, each unlisted one gets 3.
    ordered.emplace_back(it == position.end() ? inputs.proxy_names.size() : it->second, handler);
  }
  // Stability keeps handlers with equal positions in the map's alphabetical order, so unlisted
  // names come out the same way on each build.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<proxy::AnyOutboundHandler> everything;
  everything.reserve(ordered.size());
  for (auto& [at, handler] : ordered) everything.push_back(std::move(handler));
  // Has to be made while everything still holds the handlers, as the next call moves the list
  // away.
  auto global_health =
      std::make_shared<remote::ProviderHealthCheck>(everything, kDefaultTestUrl, 0, true, manager->proxy_manager_);
  auto global_plain = remote::PlainProvider::create("GLOBAL", std::move(everything), std::move(global_health),
                                                    inputs.run_health_checks, executor);
  if (!global_plain.ok()) co_return std::move(global_plain).error();
  std::optional<std::string> initial;
  if (inputs.cache_store) initial = inputs.cache_store->get_selected("GLOBAL");
  // A stored choice wins over the computed default. Both can be missing, and the selector then
  // gets no initial name.
  if (!initial) initial = global_default;
  std::vector<proxy::ProxyProviderPtr> global_providers = {global_plain.value()};
  for (const auto& [name, provider] : providers) {
    const auto kind = provider->vehicle_type();
    // The map also holds the lists made for the groups, whose members are already in GLOBAL's own
    // list, so just the providers read over HTTP or from a file are added.
    if (kind == remote::ProviderVehicleType::Http || kind == remote::ProviderVehicleType::File) {
      global_providers.push_back(provider);
    }
  }
  proxy::group::SelectorOptions global_options{"GLOBAL", true, std::nullopt, std::nullopt};
  auto global_selecting =
      proxy::group::Selector::create(std::move(global_options), std::move(global_providers), std::move(initial));
  auto global = co_await std::move(global_selecting);
  // Entered after the loop above, so GLOBAL's own list does not pass through it. global_providers
  // got a copy of the pointer, which is why it can be moved here.
  providers["default"] = std::move(global_plain).value();
  built["GLOBAL"] = global;
  manager->selectors_["GLOBAL"] = global;

  // Comes last because a dialer can name any entry, and both the lookup and the loop check need
  // the complete map.
  auto connected = co_await register_connectors(built);
  if (!connected.ok()) co_return std::move(connected).error();

  {
    // Guards just the move of the finished map, with no co_await while it is held: a coroutine may
    // resume on another thread, and a mutex must be released by the thread that locked it.
    std::unique_lock lock(manager->mutex_);
    manager->handlers_ = std::move(built);
  }
  co_return manager;
}

void OutboundManagerImpl::start_health_checks(asio::any_io_executor executor) {
  // The queue is moved out first, so a second call starts nothing. clear() is there because a
  // moved-from vector is not guaranteed to be empty by the general library rule.
  auto held = std::move(held_checks_);
  held_checks_.clear();
  for (const auto& provider : held) provider->start_health_check(executor);
}

proxy::AnyOutboundHandler OutboundManagerImpl::get_outbound(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(name);
  // The pointer is copied under the lock and shares ownership, so the handler stays alive for the
  // caller even if shutdown empties the table.
  return it == handlers_.end() ? nullptr : it->second;
}

asio::awaitable<proxy::AnyOutboundHandler> OutboundManagerImpl::get_outbound_locked(std::string name) {
  // The lock is taken and released inside get_outbound, so it is not held over a suspension. The
  // name is a value parameter because the coroutine may start after the caller's string is gone.
  co_return get_outbound(name);
}

std::vector<proxy::AnyOutboundHandler> OutboundManagerImpl::all_outbounds() const {
  std::shared_lock lock(mutex_);
  std::vector<proxy::AnyOutboundHandler> all;
  all.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) all.push_back(handler);
  return all;
}

asio::awaitable<void> OutboundManagerImpl::shutdown() {
  // Works on a copy so that no lock is held while the handlers stop. Lookups still find them until
  // the table is cleared at the end.
  auto all = all_outbounds();
  for (auto& handler : all) co_await handler->stop_background_tasks();
  for (auto& [name, provider] : providers_) {
    // The map mixes provider types, and the cast gives null for those that are not a
    // ProxySetProvider, such as the groups' own lists.
    if (auto* set = dynamic_cast<ProxySetProvider*>(provider.get())) set->stop();
  }
  std::unique_lock lock(mutex_);
  // Only handlers_ is emptied; selectors_ and providers_ keep their entries until the manager is
  // destroyed.
  handlers_.clear();
}

proxy::AnyOutboundHandler OutboundManagerImpl::get_selector_control(const std::string& name) const {
  // Read without the mutex: create fills selectors_ before anyone else has the manager, and the
  // methods here do not change it afterwards. Only select groups and GLOBAL are in it, so other
  // names give null.
  auto it = selectors_.find(name);
  return it == selectors_.end() ? nullptr : it->second;
}

}  // namespace skarn::app::outbound

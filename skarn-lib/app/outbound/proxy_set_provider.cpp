/*
 * Builds and runs proxy providers whose list comes from a file or an HTTP server.
 * make_proxy_set_provider picks the vehicle, creates the health check and gives the provider a
 * fetcher that parses bytes with parse_proxies. Lists then reach the provider through initialize,
 * update or the fetcher's update callback, and all three end in apply_proxies, which stores the
 * list, moves the view epoch on and passes the list to the health check. The stored list is
 * guarded by a mutex, and readers get a copy of it.
 */
#include "skarn-lib/app/outbound/proxy_set_provider.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <ctime>

#include "skarn-lib/app/outbound/outbound_factories.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"
#include "skarn-lib/config/yaml/parser.h"
#include "skarn-lib/proxy/view_epoch.h"

namespace skarn::app::outbound {

namespace {

constexpr const char* kProxySetProviderLog = "skarn::app::remote_content_manager::proxy_provider";

// Local date and time with its offset, e.g. 2026-12-16T03:04:05+01:00.
std::string local_rfc3339(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  // strftime yields 2026-12-16T03:04:05+0100, 24 characters, so the colon goes in at position 22,
  // two from the end, and gives +01:00. The size check keeps the subtraction from wrapping if the
  // text came out empty.
  std::string out = text;
  // %z gives +0100; the form wants +01:00.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

// Needs an absolute URI, since parse_uri rejects a relative reference. The scheme is compared as
// written, so only lower-case http and https pass.
bool valid_provider_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme();
  return (scheme == "http" || scheme == "https") && !parsed->host().empty();
}

}  // namespace

// The provider starts without a fetcher. make_proxy_set_provider puts it in afterwards, because
// the update callback needs a weak pointer to a provider that already exists. initialize, update,
// as_map and vehicle_type need the fetcher in place.
ProxySetProvider::ProxySetProvider(std::string name, remote::ProviderHealthCheckPtr health_check,
                                   bool run_health_checks)
    : name_(std::move(name)), health_check_(std::move(health_check)), run_health_checks_(run_health_checks) {}

remote::ProviderVehicleType ProxySetProvider::vehicle_type() const { return fetcher_->vehicle_type(); }

Result<ProxySetProvider::Proxies> ProxySetProvider::parse_proxies(const std::string& name, std::string_view bytes) {
  auto document = config::yaml::parse_document(bytes);
  if (!document.ok()) {
    return SkarnError::invalid_config(fmt::format("proxy provider parse error {}: {}", name, document.error().text()));
  }
  const auto& root = document.value().untagged();
  // A null root is let through here, so that the lookup of "proxies" below decides about it
  // instead of the type check.
  if (!root.is_mapping() && !root.is_null()) {
    return SkarnError::invalid_config(
        fmt::format("proxy provider parse error {}: invalid type: expected a mapping", name));
  }
  const auto* list = root.find("proxies");
  if (!list || list->is_null()) return SkarnError::invalid_config(fmt::format("{}: proxies is empty", name));
  // An empty sequence is valid and gives an empty list; only a missing or null "proxies" counts as
  // empty above.
  if (!list->is_sequence()) {
    return SkarnError::invalid_config(
        fmt::format("proxy provider parse error {}: proxies: invalid type: expected a sequence", name));
  }
  Proxies out;
  // A path refers to its parent: both stay named.
  const config::yaml::Path top;
  const auto path = top.key("proxies");
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    const auto& entry = list->items()[i];
    const auto* entry_name = entry.find("name");
    if (!entry_name || !entry_name->is_string()) {
      log::warn(kProxySetProviderLog, "skipping proxy due to parse error: {}",
                "invalid config: missing field `name` in outbound proxy protocol");
      continue;
    }
    const std::string& proxy = entry_name->text();
    // The index is the position in the file's sequence, so skipped entries still count and the
    // path points at the entry the user wrote.
    auto read = config::proxy::read_proxy_entry(entry, path.index(i));
    if (!read.ok()) {
      // With a known position the warning names line and column but not the reader's error; that
      // error is shown only when the position is unknown. display() adds its own "invalid config:
      // " in front, so the words appear twice in the log.
      const auto mark = entry.mark();
      std::string text = mark.known() ? fmt::format("invalid config for {} at line {}, column {} while parsing {}",
                                                    proxy, mark.line, mark.column, proxy)
                                      : fmt::format("error while parsing {}: {}", proxy, read.error().text());
      log::warn(kProxySetProviderLog, "skipping proxy due to parse error: {}", SkarnError::invalid_config(text).display());
      continue;
    }
    // Three outcomes: an error gives up the whole list, a null handler means the kind has no
    // outbound and skips just this entry, and a handler is kept in file order.
    auto built = try_build_entry_handler(std::move(read).value());
    if (!built.ok()) {
      log::warn(kProxySetProviderLog, "proxy provider failed to construct handler: {}", built.error().display());
      return std::move(built).error();
    }
    if (!built.value()) {
      log::warn(kProxySetProviderLog, "{} outbound {} has no handler yet, skipping", entry.find("type") ? entry.find("type")->text() : "",
                proxy);
      continue;
    }
    out.push_back(std::move(built).value());
  }
  return out;
}

asio::awaitable<Result<void>> ProxySetProvider::initialize() {
  // The first list is returned to this method, which applies it itself. On failure nothing is
  // applied and the error is passed on as an I/O error holding the original text.
  auto loaded = co_await fetcher_->initial();
  if (!loaded.ok()) co_return io_error(IoKind::Other, loaded.error().display());
  auto proxies = std::move(loaded).value();
  log::debug(kProxySetProviderLog, "{} initialized with {} proxies", name_, proxies.size());
  co_await apply_proxies(std::move(proxies));
  // Only a file can be watched. A failed watch is a warning and not an error, since the list has
  // been loaded and applied by this point.
  if (run_health_checks_ && fetcher_->vehicle_type() == remote::ProviderVehicleType::File) {
    auto executor = co_await asio::this_coro::executor;
    if (auto watched = fetcher_->watch(executor); !watched.ok()) {
      log::warn(kProxySetProviderLog, "proxy provider '{}': live file watching unavailable, falling back to interval polling: {}",
                name_, watched.error().display());
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> ProxySetProvider::update() {
  auto refreshed = co_await fetcher_->update_inner();
  if (!refreshed.ok()) co_return io_error(IoKind::Other, refreshed.error().display());
  auto [proxies, same] = std::move(refreshed).value();
  log::debug(kProxySetProviderLog, "{} updated with {} proxies, same? {}", name_, proxies.size(), same);
  // An unchanged list is dropped here, so it neither moves the view epoch on nor starts another
  // health check.
  if (!same) co_await apply_proxies(std::move(proxies));
  co_return Result<void>();
}

// The lock covers only the assignment and is released before the first co_await. The list is
// copied into proxies_ and then moved to the health check, so both hold the same handlers. The
// epoch moves after the new list is stored, so whoever reacts to the new epoch finds the new list.
asio::awaitable<void> ProxySetProvider::apply_proxies(Proxies proxies) {
  {
    std::lock_guard lock(mutex_);
    log::debug(kProxySetProviderLog, "updating {} proxies for: {}", proxies.size(), name_);
    proxies_ = proxies;
  }
  proxy::bump_view_epoch();
  health_check_->set_proxies(std::move(proxies));
  if (run_health_checks_) {
    auto executor = co_await asio::this_coro::executor;
    // Captures the health check and not the provider, so a detached check still owns what it uses
    // if the provider is gone before it ends. Nobody waits for its result.
    auto check = [health = health_check_]() -> asio::awaitable<void> { co_await health->check(); };
    asio::co_spawn(executor, std::move(check), asio::detached);
  }
}

asio::awaitable<nlohmann::json> ProxySetProvider::as_map() {
  nlohmann::json map = nlohmann::json::object();
  map["name"] = name_;
  map["type"] = "Proxy";
  map["vehicleType"] = std::string(remote::vehicle_type_name(vehicle_type()));
  map["updatedAt"] = local_rfc3339(fetcher_->updated_at());
  co_return map;
}

// The copy is made while the lock is held, so the caller can go through it freely while a later
// update replaces the stored list.
asio::awaitable<ProxySetProvider::Proxies> ProxySetProvider::proxies() {
  std::lock_guard lock(mutex_);
  co_return proxies_;
}

asio::awaitable<void> ProxySetProvider::touch() {
  health_check_->touch();
  co_return;
}

asio::awaitable<void> ProxySetProvider::healthcheck() { co_await health_check_->check(); }

void ProxySetProvider::stop() {
  if (fetcher_) fetcher_.reset();
}

Result<remote::ProxyProviderPtr> make_proxy_set_provider(ProxySetProviderSettings settings,
                                                         asio::any_io_executor executor) {
  remote::ProviderVehiclePtr vehicle;
  std::uint64_t interval = 0;
  // Points into settings.def, which therefore has to stay unmoved until the health check has been
  // built from it.
  const config::HealthCheck* check = nullptr;
  if (const auto* http = std::get_if<config::OutboundHttpProvider>(&settings.def)) {
    if (!valid_provider_url(http->url)) {
      return SkarnError::invalid_config(fmt::format("invalid URL for proxy provider {}", settings.name));
    }
    vehicle = std::make_shared<remote::HttpVehicle>(http->url, http->path, settings.cwd, settings.resolver);
    interval = http->interval;
    check = &http->health_check;
  } else {
    const auto& file = std::get<config::OutboundFileProvider>(settings.def);
    vehicle = std::make_shared<remote::FileVehicle>(settings.cwd / file.path);
    interval = file.interval.value_or(0);
    check = &file.health_check;
  }
  // A disabled health check runs only when asked.
  auto health = std::make_shared<remote::ProviderHealthCheck>(
      std::vector<proxy::AnyOutboundHandler>{}, check->url, check->enable ? check->interval : 0,
      check->lazy.value_or(false), settings.proxy_manager);
  auto provider = std::make_shared<ProxySetProvider>(settings.name, health, settings.run_health_checks);
  // The provider owns the fetcher and the fetcher owns the callback. A shared pointer in the
  // callback would close that circle and the provider would never be freed; with the weak one, an
  // update arriving after its end does nothing.
  std::weak_ptr<ProxySetProvider> weak = provider;
  remote::Fetcher<ProxySetProvider::Proxies>::Parser parser = [name = settings.name](std::string_view bytes) {
    return ProxySetProvider::parse_proxies(name, bytes);
  };
  remote::Fetcher<ProxySetProvider::Proxies>::OnUpdate on_update =
      [weak](ProxySetProvider::Proxies proxies) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->apply_proxies(std::move(proxies));
  };
  provider->fetcher_.emplace(settings.name, std::chrono::seconds(interval), std::move(vehicle), std::move(parser),
                             std::move(on_update), !settings.run_health_checks);
  // A disabled check was built with interval 0, whatever its configured interval, so no periodic
  // task starts for it.
  if (settings.run_health_checks && health->interval() != 0) {
    log::debug(kProxySetProviderLog, "kicking off healthcheck for: {}", settings.name);
    health->run_task(executor);
  }
  return remote::ProxyProviderPtr(std::move(provider));
}

}  // namespace skarn::app::outbound

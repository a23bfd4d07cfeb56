#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/app/remote_content_manager/fetcher.h"
#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"
#include "skarn-lib/app/remote_content_manager/proxies/proxy_provider.h"
#include "skarn-lib/config/internal/providers.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::app::outbound {

namespace asio = boost::asio;

struct ProxySetProviderSettings {
  std::string name;
  config::OutboundProxyProviderDef def;
  std::filesystem::path cwd;
  dns::DnsResolverPtr resolver;
  remote::ProxyManagerPtr proxy_manager;
  bool run_health_checks = true;
};

// A provider whose proxies come from a provider file (a mapping whose
// "proxies" sequence holds entries like the profile's), read by a file or
// HTTP vehicle and refreshed by its fetcher. The list is replaced whole, so
// a group sees the old list or the new one.
class ProxySetProvider final : public remote::ProxyProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  using Proxies = std::vector<proxy::AnyOutboundHandler>;

  ProxySetProvider(std::string name, remote::ProviderHealthCheckPtr health_check, bool run_health_checks);

  std::string name() const override { return name_; }
  remote::ProviderVehicleType vehicle_type() const override;
  asio::awaitable<Result<void>> initialize() override;
  asio::awaitable<Result<void>> update() override;
  asio::awaitable<nlohmann::json> as_map() override;
  asio::awaitable<Proxies> proxies() override;
  asio::awaitable<void> touch() override;
  asio::awaitable<void> healthcheck() override;
  const remote::ProviderHealthCheckPtr& health_check() const override { return health_check_; }
  // Stops the fetcher's refreshes and file watch.
  void stop();

  // The provider file's entries as handlers. Entries without a name or that
  // do not read are skipped with the warning "skipping proxy due to parse
  // error: <error>"; an entry that does not convert fails the whole parse.
  // No "proxies" key: "<name>: proxies is empty".
  static Result<Proxies> parse_proxies(const std::string& name, std::string_view bytes);

 private:
  friend Result<remote::ProxyProviderPtr> make_proxy_set_provider(ProxySetProviderSettings settings,
                                                                  asio::any_io_executor executor);
  asio::awaitable<void> apply_proxies(Proxies proxies);

  const std::string name_;
  const remote::ProviderHealthCheckPtr health_check_;
  const bool run_health_checks_;
  std::optional<remote::Fetcher<Proxies>> fetcher_;
  asio::any_io_executor executor_;
  mutable std::mutex mutex_;  // proxies_; never held across a suspension
  Proxies proxies_;
};

// Checks the entry (an HTTP provider's URL must be http(s) with a host:
// "invalid URL for proxy provider <name>"), builds its vehicle and health
// check, and the provider. Relative file paths are joined to `cwd`.
Result<remote::ProxyProviderPtr> make_proxy_set_provider(ProxySetProviderSettings settings,
                                                         asio::any_io_executor executor);

}  // namespace skarn::app::outbound

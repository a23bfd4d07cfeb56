#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "skarn-lib/app/remote_content_manager/proxies/proxy_provider.h"

namespace skarn::app::remote {

// A group's own member list, written in its definition; never changes.
class PlainProvider final : public ProxyProvider {
 public:
  // The invalid-configuration error "<name>: proxies is empty" for an empty
  // list. With `run_health_checks` and a non-zero interval the periodic
  // check starts on `executor`.
  static Result<std::shared_ptr<PlainProvider>> create(std::string name, std::vector<proxy::AnyOutboundHandler> proxies,
                                                       ProviderHealthCheckPtr health_check, bool run_health_checks,
                                                       asio::any_io_executor executor);
  PlainProvider(std::string name, std::vector<proxy::AnyOutboundHandler> proxies, ProviderHealthCheckPtr health_check);

  // Starts the periodic check on `executor` when the list has one with a
  // non-zero interval; for a provider made with `run_health_checks` off.
  void start_health_check(asio::any_io_executor executor);

  std::string name() const override { return name_; }
  ProviderVehicleType vehicle_type() const override { return ProviderVehicleType::Compatible; }
  asio::awaitable<Result<void>> initialize() override { co_return Result<void>(); }
  asio::awaitable<Result<void>> update() override { co_return Result<void>(); }
  asio::awaitable<nlohmann::json> as_map() override;
  asio::awaitable<std::vector<proxy::AnyOutboundHandler>> proxies() override { co_return proxies_; }
  asio::awaitable<void> touch() override;
  asio::awaitable<void> healthcheck() override;
  const ProviderHealthCheckPtr& health_check() const override { return health_check_; }

 private:
  const std::string name_;
  const std::vector<proxy::AnyOutboundHandler> proxies_;
  const ProviderHealthCheckPtr health_check_;
};

}  // namespace skarn::app::remote

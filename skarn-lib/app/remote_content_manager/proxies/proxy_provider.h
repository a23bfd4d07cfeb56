#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/app/remote_content_manager/provider_vehicle.h"
#include "skarn-lib/app/remote_content_manager/proxies/health_check.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/provider_helper.h"

// A named source of outbounds for proxy groups: a proxy set read from a
// provider file, or a group's own fixed list. Groups see only the contract
// layer's ProxyProvider; the manager and the controller use the rest.
namespace skarn::app::remote {

enum class ProviderType : std::uint8_t { Proxy = 0, Rule = 1 };

class ProxyProvider : public proxy::ProxyProvider {
 public:
  virtual ProviderVehicleType vehicle_type() const = 0;
  ProviderType provider_type() const { return ProviderType::Proxy; }
  // The first load; an error carries its text.
  virtual asio::awaitable<Result<void>> initialize() = 0;
  // A refresh now.
  virtual asio::awaitable<Result<void>> update() = 0;
  // "name", "type", "vehicleType" (and "updatedAt" for a proxy set).
  virtual asio::awaitable<nlohmann::json> as_map() = 0;
  // One health check of the current proxies.
  virtual asio::awaitable<void> healthcheck() = 0;
  virtual const ProviderHealthCheckPtr& health_check() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

}  // namespace skarn::app::remote

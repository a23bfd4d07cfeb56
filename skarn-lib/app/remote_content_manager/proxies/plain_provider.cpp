/*
 * Serves a fixed proxy list and passes touches and test requests on to an optional health check,
 * which does the testing and keeps the periodic loop. create() is the checked way in: it turns
 * down an empty list and can start the loop, while the constructor does neither. With a null
 * health check, touch(), healthcheck() and start_health_check() do nothing.
 */
#include "skarn-lib/app/remote_content_manager/proxies/plain_provider.h"

#include <fmt/format.h>

#include "skarn-lib/common/log.h"

namespace skarn::app::remote {

Result<std::shared_ptr<PlainProvider>> PlainProvider::create(std::string name,
                                                             std::vector<proxy::AnyOutboundHandler> proxies,
                                                             ProviderHealthCheckPtr health_check,
                                                             bool run_health_checks, asio::any_io_executor executor) {
  // Comes before the moves below, while name and proxies still hold their values.
  if (proxies.empty()) return SkarnError::invalid_config(fmt::format("{}: proxies is empty", name));
  auto provider = std::make_shared<PlainProvider>(std::move(name), std::move(proxies), std::move(health_check));
  if (run_health_checks) provider->start_health_check(std::move(executor));
  return provider;
}

void PlainProvider::start_health_check(asio::any_io_executor executor) {
  // An interval of 0 also skips the immediate test run_task() makes, so this provider starts no
  // test until healthcheck() is awaited.
  if (!health_check_ || health_check_->interval() == 0) return;
  log::debug("skarn::app::remote_content_manager::plain_provider", "kicking off healthcheck: {}", name_);
  health_check_->run_task(std::move(executor));
}

PlainProvider::PlainProvider(std::string name, std::vector<proxy::AnyOutboundHandler> proxies,
                             ProviderHealthCheckPtr health_check)
    : name_(std::move(name)), proxies_(std::move(proxies)), health_check_(std::move(health_check)) {}

asio::awaitable<nlohmann::json> PlainProvider::as_map() {
  nlohmann::json map = nlohmann::json::object();
  map["name"] = name_;
  map["type"] = "Proxy";
  map["vehicleType"] = std::string(vehicle_type_name(vehicle_type()));
  co_return map;
}

asio::awaitable<void> PlainProvider::touch() {
  if (health_check_) health_check_->touch();
  co_return;
}

asio::awaitable<void> PlainProvider::healthcheck() {
  if (health_check_) co_await health_check_->check();
}

}  // namespace skarn::app::remote

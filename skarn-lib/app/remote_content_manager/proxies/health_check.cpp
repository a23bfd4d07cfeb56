#include "skarn-lib/app/remote_content_manager/proxies/health_check.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/common/log.h"

namespace skarn::app::remote {

namespace {
constexpr const char* kTarget = "skarn::app::remote_content_manager::healthcheck";
}  // namespace

ProviderHealthCheck::ProviderHealthCheck(std::vector<proxy::AnyOutboundHandler> proxies, std::string url,
                                         std::uint64_t interval, bool lazy, ProxyManagerPtr proxy_manager)
    : url_(std::move(url)),
      interval_(interval),
      lazy_(lazy),
      proxy_manager_(std::move(proxy_manager)),
      proxies_(std::move(proxies)),
      last_touch_(Clock::now()) {}

std::vector<proxy::AnyOutboundHandler> ProviderHealthCheck::proxies() const {
  std::lock_guard lock(mutex_);
  return proxies_;
}

void ProviderHealthCheck::set_proxies(std::vector<proxy::AnyOutboundHandler> proxies) {
  std::lock_guard lock(mutex_);
  proxies_ = std::move(proxies);
}

void ProviderHealthCheck::touch() {
  std::lock_guard lock(mutex_);
  last_touch_ = Clock::now();
}

std::uint64_t ProviderHealthCheck::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

asio::awaitable<void> ProviderHealthCheck::test(std::vector<proxy::AnyOutboundHandler> proxies) {
  if (proxies.empty() || !proxy_manager_) co_return;
  auto testing = proxy_manager_->check_all(std::move(proxies), url_);
  co_await std::move(testing);
}

asio::awaitable<void> ProviderHealthCheck::check() {
  auto current = proxies();
  auto testing = test(std::move(current));
  co_await std::move(testing);
}

void ProviderHealthCheck::run_task(asio::any_io_executor executor) {
  auto self = shared_from_this();
  auto once = [self]() -> asio::awaitable<void> { co_await self->check(); };
  asio::co_spawn(executor, std::move(once), asio::detached);
  auto loop = [self]() -> asio::awaitable<void> { co_await self->interval_loop(); };
  asio::co_spawn(executor, std::move(loop), asio::detached);
}

asio::awaitable<void> ProviderHealthCheck::interval_loop() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto period = std::chrono::seconds(interval_);
  auto next = Clock::now();  // the first tick fires at once
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    next += period;
    log::debug(kTarget, "healthcheck ticking: {}, lazy: {}", url_, lazy_);
    const auto now = Clock::now();
    Clock::time_point touched;
    {
      std::lock_guard lock(mutex_);
      touched = last_touch_;
    }
    const auto idle = now > touched ? std::chrono::duration_cast<std::chrono::seconds>(now - touched)
                                    : std::chrono::seconds(0);
    if (lazy_ && static_cast<std::uint64_t>(idle.count()) < interval_) continue;
    auto current = proxies();
    auto testing = test(std::move(current));
    co_await std::move(testing);
    std::lock_guard lock(mutex_);
    last_touch_ = now;
    ++passes_;
  }
}

}  // namespace skarn::app::remote

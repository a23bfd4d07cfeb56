/*
 * Tests a provider's proxies against one address, once at start and then on a fixed schedule.
 * run_task starts a coroutine for each; every pass takes a copy of the list and hands it to the
 * proxy manager through test. mutex_ guards the list, the last-use time and the counters, and is
 * not held across a co_await, so set_proxies and touch can run during a pass.
 */
#include "skarn-lib/app/remote_content_manager/proxies/health_check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "skarn-lib/common/log.h"

namespace skarn::app::remote {

namespace {
constexpr const char* kTarget = "skarn::app::remote_content_manager::healthcheck";
}  // namespace

// last_touch_ reads the member clock_, as the parameter has been moved from, so clock_ must be
// declared before it. A new object counts as just used.
ProviderHealthCheck::ProviderHealthCheck(std::vector<proxy::AnyOutboundHandler> proxies, std::string url,
                                         std::uint64_t interval, bool lazy, ProxyManagerPtr proxy_manager,
                                         proxy::group::GroupClockPtr clock)
    : url_(std::move(url)),
      interval_(interval),
      lazy_(lazy),
      proxy_manager_(std::move(proxy_manager)),
      clock_(std::move(clock)),
      proxies_(std::move(proxies)),
      last_touch_(clock_->steady_now()) {}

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
  last_touch_ = clock_->steady_now();
}

std::uint64_t ProviderHealthCheck::ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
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

// The object must already be owned by a shared_ptr. Both coroutines hold self, and the loop has no
// end of its own, so it keeps the object alive until its coroutine is destroyed.
void ProviderHealthCheck::run_task(asio::any_io_executor executor) {
  auto self = shared_from_this();
  auto once = [self, current = proxies()]() mutable -> asio::awaitable<void> {
    auto testing = self->test(std::move(current));
    co_await std::move(testing);
  };
  asio::co_spawn(executor, std::move(once), asio::detached);
  auto loop = [self]() -> asio::awaitable<void> { co_await self->interval_loop(); };
  asio::co_spawn(executor, std::move(loop), asio::detached);
}

asio::awaitable<void> ProviderHealthCheck::interval_loop() {
  const auto period = std::chrono::seconds(interval_);
  auto next = clock_->steady_now();  // the first tick fires at once
  for (;;) {
    // Ticks keep to their schedule: a long pass delays the next tick, it
    // does not shift the ones after it.
    const auto ahead = next - clock_->steady_now();
    if (ahead > Clock::duration::zero()) {
      // Rounded up, so the wait asked for is not shorter than the time left.
      auto waiting = clock_->wait(std::chrono::ceil<std::chrono::milliseconds>(ahead));
      co_await std::move(waiting);
    }
    // With an interval of 300, a pass of 20 seconds is followed by a wait of 280. A pass of 700
    // leaves the ticks for 300 and 600 overdue; they fire without waiting.
    next += period;
    log::debug(kTarget, "healthcheck ticking: {}, lazy: {}", url_, lazy_);
    const auto now = clock_->steady_now();
    Clock::time_point touched;
    {
      std::lock_guard lock(mutex_);
      ++ticks_;
      touched = last_touch_;
    }
    // touch may run after now was read; such a later time counts as zero idle seconds.
    const auto idle = now > touched ? std::chrono::duration_cast<std::chrono::seconds>(now - touched)
                                    : std::chrono::seconds(0);
    // With an interval of 300, a lazy check skips a list used 120 seconds ago and tests one idle
    // for 300.
    if (lazy_ && static_cast<std::uint64_t>(idle.count()) < interval_) continue;
    auto current = proxies();
    auto testing = test(std::move(current));
    co_await std::move(testing);
    std::lock_guard lock(mutex_);
    // The start of the pass, so its own duration counts as idle time.
    last_touch_ = now;
    ++passes_;
  }
}

}  // namespace skarn::app::remote

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"
#include "skarn-lib/proxy/group/group_clock.h"
#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::app::remote {

// A URL test of all of a provider's proxies, on demand and, once started,
// every `interval` seconds. The proxy manager records the outcomes; nothing
// is reported back. A lazy check skips a periodic pass while its provider
// was touched within the last interval.
class ProviderHealthCheck : public std::enable_shared_from_this<ProviderHealthCheck> {
 public:
  using Clock = std::chrono::steady_clock;

  // `clock` times the ticks and the touches; tests hand in a manual one.
  ProviderHealthCheck(std::vector<proxy::AnyOutboundHandler> proxies, std::string url, std::uint64_t interval,
                      bool lazy, ProxyManagerPtr proxy_manager,
                      proxy::group::GroupClockPtr clock = proxy::group::system_group_clock());

  // One test of the current proxies; nothing for an empty list.
  asio::awaitable<void> check();
  // Marks the provider as in use now.
  void touch();
  // One test of the proxies of this moment, and the periodic loop, whose
  // first tick comes at once; both as tasks of their own on `executor`,
  // which end when the executor stops.
  void run_task(asio::any_io_executor executor);
  // Replaces the list the next pass tests.
  void set_proxies(std::vector<proxy::AnyOutboundHandler> proxies);

  const std::string& url() const { return url_; }
  std::uint64_t interval() const { return interval_; }
  bool lazy() const { return lazy_; }
  // Periodic ticks so far, and those whose pass ran (not skipped); for tests.
  std::uint64_t ticks() const;
  std::uint64_t passes() const;

 private:
  std::vector<proxy::AnyOutboundHandler> proxies() const;
  asio::awaitable<void> test(std::vector<proxy::AnyOutboundHandler> proxies);
  asio::awaitable<void> interval_loop();

  const std::string url_;
  const std::uint64_t interval_;
  const bool lazy_;
  const ProxyManagerPtr proxy_manager_;
  const proxy::group::GroupClockPtr clock_;
  mutable std::mutex mutex_;  // never held across a suspension
  std::vector<proxy::AnyOutboundHandler> proxies_;
  Clock::time_point last_touch_;
  std::uint64_t ticks_ = 0;
  std::uint64_t passes_ = 0;
};

using ProviderHealthCheckPtr = std::shared_ptr<ProviderHealthCheck>;

}  // namespace skarn::app::remote

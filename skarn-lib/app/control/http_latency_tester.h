#pragma once

#include "skarn-lib/app/control/control_targets.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::app::control {

// Measures a proxy by one HTTP(S) GET of the test URL through it: the delay
// is the time until the response head arrives, whatever its status. All
// members of a group are tested at once, so a group costs about one
// time-out however many members fail.
class HttpLatencyTester final : public LatencyTester {
 public:
  explicit HttpLatencyTester(dns::DnsResolverPtr resolver) : resolver_(std::move(resolver)) {}

  asio::awaitable<std::vector<Delay>> url_test(std::vector<proxy::AnyOutboundHandler> proxies,
                                               std::string url,
                                               std::chrono::milliseconds timeout) override;
  asio::awaitable<Delay> check(proxy::AnyOutboundHandler proxy, std::string url,
                               std::chrono::milliseconds timeout) override;
  // No latency history is kept yet, so there is nothing to record.
  asio::awaitable<void> record_failure(std::string name) override;

 private:
  dns::DnsResolverPtr resolver_;
};

}  // namespace skarn::app::control

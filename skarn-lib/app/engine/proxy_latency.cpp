/*
 * Puts the proxy manager behind the latency interface that the control side calls. Proxies are
 * handed to the manager, which measures them, and each result comes back as a delay pair or an
 * error. The tester shares ownership of the manager, so the records stay alive as long as the
 * tester does.
 */
#include "skarn-lib/app/engine/proxy_latency.h"

#include "skarn-lib/app/outbound/outbound_manager_impl.h"
#include "skarn-lib/app/remote_content_manager/proxies/proxy_manager.h"

namespace skarn::app::engine {

namespace {

namespace asio = boost::asio;

// An error is passed on as it is; a success becomes the pair (delay, total) in that order.
control::Delay as_delay(remote::UrlTestResult result) {
  if (!result.ok()) return std::move(result).error();
  return std::make_pair(result->delay, result->total);
}

// The host's latency requests, measured and recorded by the proxy manager.
class ProxyManagerLatency final : public control::LatencyTester {
 public:
  explicit ProxyManagerLatency(remote::ProxyManagerPtr manager) : manager_(std::move(manager)) {}
  asio::awaitable<std::vector<control::Delay>> url_test(std::vector<proxy::AnyOutboundHandler> proxies,
                                                        std::string url,
                                                        std::chrono::milliseconds timeout) override {
    // The awaitable gets a name of its own because GCC 12 destroys temporaries inside a co_await
    // expression twice.
    auto testing = manager_->url_test(std::move(proxies), std::move(url), timeout);
    auto results = co_await std::move(testing);
    std::vector<control::Delay> out;
    out.reserve(results.size());
    for (auto& r : results) out.push_back(as_delay(std::move(r)));
    co_return out;
  }
  asio::awaitable<control::Delay> check(proxy::AnyOutboundHandler proxy, std::string url,
                                        std::chrono::milliseconds timeout) override {
    // A null proxy is answered here and does not reach the manager.
    if (!proxy) co_return control::Delay(SkarnError::other("no proxy to test"));
    auto testing = manager_->check(std::move(proxy), std::move(url), timeout);
    co_return as_delay(co_await std::move(testing));
  }
  // A probe whose own limit ran out: dead, without a history entry.
  asio::awaitable<void> record_failure(std::string name) override {
    manager_->record_delay(name, false, std::nullopt, std::chrono::system_clock::now());
    co_return;
  }

 private:
  remote::ProxyManagerPtr manager_;
};

}  // namespace

std::shared_ptr<control::LatencyTester> latency_tester_for(const RuntimeComponents& c) {
  // The cast gives null for another manager type or a null pointer. Either case, like a manager
  // without records, ends in a fresh ProxyManager on this set's resolver.
  auto built = std::dynamic_pointer_cast<outbound::OutboundManagerImpl>(c.outbound_manager);
  remote::ProxyManagerPtr records = built ? built->proxy_manager() : nullptr;
  if (!records) records = std::make_shared<remote::ProxyManager>(std::nullopt, c.resolver);
  return std::make_shared<ProxyManagerLatency>(std::move(records));
}

}  // namespace skarn::app::engine

/*
 * Measures latency by timing an HTTP request sent through a chosen proxy. A group test starts one
 * coroutine per proxy, each running the single-proxy check and posting its result with its
 * position to a shared channel. The caller collects these in finishing order and puts them back in
 * input order.
 */
#include "skarn-lib/app/control/http_latency_tester.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/app/http/client.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/proxy/shared_handler.h"

namespace skarn::app::control {

namespace {

constexpr const char* kTarget = "skarn::app::control::latency";

// One finished test: the member's position and its delay.
using Finished = runtime::ConcurrentChannel<std::pair<std::size_t, std::optional<Delay>>>;

// Holds its own reference to the channel, so a late test can still post after the collecting
// coroutine is gone. Sending does not wait, which relies on the channel having a slot for each
// test.
asio::awaitable<void> report(std::shared_ptr<Finished> finished, std::size_t index,
                             asio::awaitable<Delay> test) {
  Delay delay = co_await std::move(test);
  runtime::try_send(*finished, std::make_pair(index, std::optional<Delay>(std::move(delay))));
}

}  // namespace

asio::awaitable<Delay> HttpLatencyTester::check(proxy::AnyOutboundHandler proxy, std::string url,
                                                std::chrono::milliseconds timeout) {
  if (!proxy) co_return Delay(SkarnError::other("no proxy to test"));
  // A registry holding only this proxy makes the client leave through it.
  auto registry = std::make_shared<proxy::OutboundRegistry>();
  // The same name must be the registry key and the request's extension, since it links the request
  // to this proxy.
  const std::string name = proxy->name();
  registry->insert(name, proxy);
  http::HttpClientOptions options;
  options.connect_timeout = timeout;
  options.request_timeout = timeout;
  http::HttpClient client(resolver_, registry, options);
  http::HttpRequest request;
  request.uri = std::move(url);
  request.ext = http::SkarnHTTPClientExt{name};
  // Started before the request, so any connection setup done inside it counts towards the delay.
  const auto started = std::chrono::steady_clock::now();
  auto response = co_await client.request(std::move(request));
  if (!response.ok()) {
    log::debug(kTarget, "latency test of {} failed: {}", name, response.error().display());
    co_return Delay(std::move(response).error());
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // One measurement fills both the round trip and the reported delay. The response status is not
  // examined here.
  co_return Delay(std::make_pair(elapsed, elapsed));
}

asio::awaitable<std::vector<Delay>> HttpLatencyTester::url_test(std::vector<proxy::AnyOutboundHandler> proxies,
                                                                std::string url,
                                                                std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  if (proxies.empty()) co_return std::vector<Delay>{};
  // The tests may finish on several threads; a concurrent channel with room
  // for every answer collects them without a lock.
  auto finished = std::make_shared<Finished>(executor, proxies.size());
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    // The proxy and URL are copied into each test, but check also reads resolver_, so this object
    // must outlive the detached tests.
    asio::co_spawn(executor, report(finished, i, check(proxies[i], url, timeout)), asio::detached);
  }
  // Prefilled with an error, so a position whose answer never arrives still holds a failure.
  std::vector<Delay> results(proxies.size(), Delay(SkarnError::other("latency test did not finish")));
  for (std::size_t n = 0; n < proxies.size(); ++n) {
    auto one = co_await runtime::receive<std::pair<std::size_t, std::optional<Delay>>>(*finished);
    if (!one) break;
    // With three proxies finishing in the order 2, 0, 1, the first answer goes to results[2],
    // whatever n is.
    if (one->second) results[one->first] = std::move(*one->second);
  }
  co_return results;
}

asio::awaitable<void> HttpLatencyTester::record_failure(std::string name) {
  log::debug(kTarget, "latency test of {} timed out", name);
  co_return;
}

}  // namespace skarn::app::control

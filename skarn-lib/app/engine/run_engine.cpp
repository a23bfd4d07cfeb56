#include "skarn-lib/app/engine/run_engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <mutex>

#include "skarn-lib/app/dispatcher/heap_return.h"
#include "skarn-lib/app/engine/proxy_latency.h"
#include "skarn-lib/app/engine/engine_control.h"
#include "skarn-lib/app/reset/network_reset.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/joinable.h"

namespace skarn::app::engine {

namespace {

namespace asio = boost::asio;

// The control loop's view of the dispatcher and the outbound manager,
// following the component set that is current after each reload.
class LiveTargets final : public control::RoutingModeTarget,
                          public control::OutboundLookup,
                          public control::LatencyTester,
                          public control::NetworkResetTarget,
                          public control::ListenerHealth {
 public:
  void set(const RuntimeComponents& c) {
    std::lock_guard lock(mutex_);
    inbounds_ = c.inbound_manager;
    routing_ = c.routing;
    outbounds_ = c.outbounds;
    reset_ = std::make_shared<reset::NetworkReset>(c.statistics, c.resolver);
    latency_ = latency_tester_for(c);
  }
  asio::awaitable<std::vector<control::Delay>> url_test(std::vector<proxy::AnyOutboundHandler> proxies,
                                                        std::string url,
                                                        std::chrono::milliseconds timeout) override {
    auto tester = latency();
    co_return co_await tester->url_test(std::move(proxies), std::move(url), timeout);
  }
  asio::awaitable<control::Delay> check(proxy::AnyOutboundHandler proxy, std::string url,
                                        std::chrono::milliseconds timeout) override {
    auto tester = latency();
    co_return co_await tester->check(std::move(proxy), std::move(url), timeout);
  }
  asio::awaitable<void> record_failure(std::string name) override {
    auto tester = latency();
    co_await tester->record_failure(std::move(name));
  }
  asio::awaitable<Result<void>> reset(std::optional<std::uint32_t> interface_index,
                                      runtime::CancellationToken token) override {
    std::shared_ptr<control::NetworkResetTarget> target;
    {
      std::lock_guard lock(mutex_);
      target = reset_;
    }
    co_return co_await target->reset(interface_index, std::move(token));
  }
  std::vector<inbound::FailedListener> failed_listeners() override {
    inbound::InboundManagerPtr inbounds;
    {
      std::lock_guard lock(mutex_);
      inbounds = inbounds_;
    }
    return inbounds ? inbounds->failed_listeners() : std::vector<inbound::FailedListener>{};
  }
  asio::awaitable<void> set_mode(std::uint8_t mode) override {
    std::shared_ptr<control::RoutingModeTarget> target;
    {
      std::lock_guard lock(mutex_);
      target = routing_;
    }
    if (target) co_await target->set_mode(mode);
  }
  asio::awaitable<proxy::AnyOutboundHandler> get_outbound(std::string name) override {
    std::shared_ptr<control::OutboundLookup> target;
    {
      std::lock_guard lock(mutex_);
      target = outbounds_;
    }
    if (!target) co_return nullptr;
    co_return co_await target->get_outbound(std::move(name));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<control::RoutingModeTarget> routing_;
  std::shared_ptr<control::OutboundLookup> outbounds_;
  std::shared_ptr<control::NetworkResetTarget> reset_;
  std::shared_ptr<control::LatencyTester> latency_;
  inbound::InboundManagerPtr inbounds_;

  std::shared_ptr<control::LatencyTester> latency() {
    std::lock_guard lock(mutex_);
    return latency_;
  }
};

using runtime::Joinable;

Result<void> fail(const SkarnError& error, bool quiet) {
  if (!quiet) std::fprintf(stderr, "start error: %s\n", error.display().c_str());
  return error;
}

}  // namespace

asio::awaitable<Result<void>> run_engine(EngineOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  engine_init_once();

  // Arguments of a co_await are named, never temporaries (GCC 12 destroys
  // such temporaries twice).
  runtime::CancellationToken start_token = options.shutdown.child();
  auto built = co_await start_components(std::move(options.config), options.working_dir, start_token,
                                         options.handlers);
  if (!built) co_return fail(built.error(), options.quiet);
  RuntimeComponents components = std::move(built).value();

  const std::uint64_t generation = next_generation();
  auto queue = std::make_shared<control::ControlQueue>(executor);
  auto reload_queue = std::make_shared<ReloadQueue>(executor, 1);
  {
    auto guard = lock_engine_control();
    if (guard.poisoned) {
      co_return fail(SkarnError::operation("selector control lock poisoned"), options.quiet);
    }
    guard.control.generation = generation;
    guard.control.sender = queue;
    guard.control.reload = reload_queue;
  }
  {
    std::lock_guard lock(components.global->mutex);
    components.global->reload = reload_queue;
  }

  auto live = std::make_shared<LiveTargets>();
  live->set(components);
  control::ControlTargets targets{live, live, components.statistics, live, live, live};
  Joinable control_server(executor, control::control_loop(queue, targets, options.shutdown.child()));

  // The profile's text, its YAML tree and the converted sections are gone
  // by now; the allocator would keep their pages for itself, and a large
  // profile's left the engine holding tens of megabytes it never uses again
  // (a 10k-proxy profile listened at 106 MB, of which 40 were free). They
  // go back before the listeners take their first connection: the start's
  // end trims the free top of its heap, then the free blocks inside it
  // follow when there are enough of them to matter (some 6 ms for that
  // profile; a small one skips it).
  options.start_heap.end();
  (void)dispatcher::return_free_heap_if_held(dispatcher::IdleHeapCheck::kMinFreeBytes);
  start_services(components, executor);
  if (options.observer) options.observer(components);

  ComponentsObserver observer = [live, outer = options.observer](const RuntimeComponents& c) {
    live->set(c);
    if (outer) outer(c);
  };
  Joinable reload_task(executor, reload_config(options.working_dir, components, reload_queue,
                                               options.shutdown.child(), options.handlers, observer));
  components = RuntimeComponents{};  // the reload task owns the running set now

  if (options.watch_sigint) {
    std::optional<asio::signal_set> signals;
    try {
      signals.emplace(executor, SIGINT);
    } catch (const std::exception& e) {
      co_return fail(SkarnError::io(std::make_error_code(std::errc::io_error), e.what()), options.quiet);
    }
    co_await (options.shutdown.cancelled() ||
              signals->async_wait(asio::as_tuple(asio::use_awaitable)));
  } else {
    co_await options.shutdown.cancelled();
  }

  {
    auto guard = lock_engine_control();
    if (!guard.poisoned && guard.control.generation == generation) {
      guard.control.sender.reset();
      guard.control.reload.reset();
    }
  }
  queue->close();
  reload_queue->close();
  co_await control_server.join();
  co_await reload_task.join();
  co_return Result<void>{};
}

}  // namespace skarn::app::engine

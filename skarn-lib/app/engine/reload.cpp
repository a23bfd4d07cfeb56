#include "skarn-lib/app/engine/reload.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "skarn-lib/app/dispatcher/heap_return.h"
#include "skarn-lib/app/engine/start_heap.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/config/log_level.h"
#include "skarn-lib/proxy/inbound/listener_handover.h"
#include "skarn-lib/proxy/inbound/udp_handover.h"

namespace skarn::app::engine {

namespace {
constexpr std::string_view kReloadLog = "skarn::app::engine";

// A stopped set no longer reaches the reload queue: whatever outlives it (a
// controller request still answering, a host's copy of the set) can neither
// queue a reload nor keep the queue, which lives on the engine's loop,
// alive past that loop.
void detach_reload_queue(const RuntimeComponents& set) {
  std::lock_guard lock(set.global->mutex);
  set.global->reload.reset();
}

// The listen addresses as UDP ones: where a UDP listener (a QUIC endpoint,
// a Shadowsocks socket) may hand its running state over.
proxy::inbound::UdpListenerHold hold_udp_listeners(const std::vector<boost::asio::ip::tcp::endpoint>& addresses) {
  std::vector<boost::asio::ip::udp::endpoint> udp;
  udp.reserve(addresses.size());
  for (const auto& a : addresses) udp.emplace_back(a.address(), a.port());
  return proxy::inbound::UdpListenerHold(udp);
}

}  // namespace

boost::asio::awaitable<Result<void>> reload_config(std::filesystem::path working_dir,
                                                   RuntimeComponents current,
                                                   std::shared_ptr<ReloadQueue> queue,
                                                   runtime::CancellationToken token,
                                                   InboundBuilderFactory handlers,
                                                   ComponentsObserver observer) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  // The ports the last reload kept, until the new listeners have taken them.
  proxy::inbound::ListenerHold held;
  for (;;) {
    if (token.is_cancelled()) break;
    auto next = co_await (token.cancelled() ||
                          runtime::receive<control::ReloadRequest>(*queue));
    // A shutdown wins over a reload that arrived at the same time.
    if (next.index() == 0 || token.is_cancelled()) break;
    auto& request = std::get<1>(next);
    if (!request) break;  // the queue closed
    // A waiting sender hears of success only; leaving this turn of the
    // loop any other way drops `done`, which tells it the reload failed.
    control::ReloadDone done = std::move(request->done);

    log::info(kReloadLog, "reloading config");
    // Named, not a temporary inside the co_await expression: GCC 12 destroys
    // such temporaries twice.
    auto shared_source = std::make_shared<config::ConfigSource>(std::move(request->source));
    auto load = [shared_source] { return config::load_config(std::move(*shared_source)); };
    auto loaded = co_await runtime::run_blocking(load);
    if (!loaded) {
      log::error(kReloadLog, "failed to reload config: {}", loaded.error().display());
      continue;
    }
    // The new set reads "cache.db" and the fake-IP file afresh: hand it
    // what this set holds.
    if (current.cache) (void)current.cache->flush();
    auto flush = [&current] { flush_fake_ips(current); };
    co_await runtime::run_blocking(std::move(flush));
    loaded->dns.fake_ip_cache_key = current.fake_ip_cache_key;
    runtime::CancellationToken set_token = token.child();
    auto built = co_await start_components(std::move(loaded).value(), working_dir, set_token, handlers,
                                           current.statistics);
    if (!built) {
      log::error(kReloadLog, "failed to reload config: {}", built.error().display());
      continue;
    }
    // The old listeners stop before the new ones start; a port both sets
    // serve stays listening in between, held, and the new listener takes
    // its socket. The rest of the old set goes once the new listeners are up.
    auto addresses = built->inbound_manager->listen_addresses();
    // A UDP listener both sets serve hands its running state over: a QUIC
    // endpoint with its connections and their streams, a Shadowsocks socket
    // with its clients' sessions.
    auto held_endpoints = hold_udp_listeners(addresses);
    const auto controller = built->api ? built->api->tcp_listen_address() : std::nullopt;
    if (controller) addresses.push_back(*controller);
    std::vector<std::string> socket_paths;
    if (const auto ipc = built->api ? built->api->ipc_listen_path() : std::nullopt) socket_paths.push_back(*ipc);
    held = proxy::inbound::ListenerHold(addresses, socket_paths);
    // A listener or controller that moves listens on its new address before
    // the old goes (a kept address is still taken by its running listener,
    // so nothing is bound there).
    auto tcp_addresses = built->inbound_manager->tcp_listen_addresses();
    if (controller) tcp_addresses.push_back(*controller);
    for (const auto& address : tcp_addresses) {
      proxy::inbound::bind_ahead(address, boost::asio::socket_base::max_listen_connections);
    }
    co_await release_services(current);
    detach_reload_queue(current);
    {
      std::lock_guard lock(built->global->mutex);
      built->global->reload = queue;
    }
    // The engine writes at the new profile's level, as GET /configs says.
    log::set_level(config::to_log_level(built->global->log_level));
    start_services(*built, executor);
    RuntimeComponents replaced = std::move(current);
    current = std::move(built).value();
    co_await retire_components(replaced);
    // The new listeners have taken their endpoints by now; one nobody took
    // (its listener is gone or became another kind) closes here.
    held_endpoints = {};
    // The old set, the new profile's tree and its converted sections are
    // gone: as after the first start, their pages go back to the system,
    // off the loop.
    return_reader_arenas();
    dispatcher::post_return_free_heap_if_held();
    if (observer) observer(current);
    done.signal();
  }
  // The engine stops: name lookups and other blocking jobs still queued on
  // the pool end now with an error instead of holding the stop (and the
  // cache flush queued behind them) for as long as they would take.
  runtime::drop_queued_blocking_jobs(executor);
  for (const auto& loop : runtime::connection_loops()) runtime::drop_queued_blocking_jobs(loop);
  co_await stop_components(current);
  detach_reload_queue(current);
  co_return Result<void>{};
}

}  // namespace skarn::app::engine

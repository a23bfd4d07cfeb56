/*
 * Puts a real Dispatcher behind the listeners, over a fixed map of outbound handlers instead of a
 * loaded profile. engine_dispatcher fills the map, creates the Dispatcher on it and wraps that in
 * a sink. A listener hands its sessions to the sink, which forwards them and finishes when the
 * Dispatcher has finished with them.
 */
#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"

#include <boost/asio/this_coro.hpp>

#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/reject/reject_handler.h"

namespace skarn::app::inbound::testing {

StaticOutbounds::StaticOutbounds(std::map<std::string, proxy::AnyOutboundHandler> extra)
    : handlers_(std::move(extra)) {
  // emplace keeps an existing entry, so a handler passed in extra as "DIRECT" or "REJECT" replaces
  // the built-in one.
  handlers_.emplace("DIRECT", proxy::direct::DirectHandler::create());
  handlers_.emplace("REJECT", proxy::reject::RejectHandler::create("REJECT"));
}

proxy::AnyOutboundHandler StaticOutbounds::get_outbound(const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

// Needs no lock, since the map does not change after construction. The name is taken by value so
// that it lives in the coroutine frame.
asio::awaitable<proxy::AnyOutboundHandler> StaticOutbounds::get_outbound_locked(std::string name) {
  co_return get_outbound(name);
}

asio::awaitable<void> EngineDispatcherSink::dispatch_stream(session::Session session, proxy::ProxyStreamPtr stream) {
  co_await dispatcher_->dispatch_stream(std::move(session), std::move(stream));
}

asio::awaitable<void> EngineDispatcherSink::dispatch_datagram(session::Session session,
                                                              proxy::inbound::InboundDatagramPtr datagram) {
  auto handle = dispatcher_->dispatch_datagram(co_await asio::this_coro::executor, std::move(session),
                                               std::move(datagram));
  // The Dispatcher returns a handle at once; joining it keeps this coroutine pending until the
  // datagram session ends, as dispatch_stream does for streams.
  co_await handle.join();
}

std::shared_ptr<EngineDispatcherSink> engine_dispatcher(dispatcher::RunMode mode,
                                                        std::map<std::string, proxy::AnyOutboundHandler> extra) {
  auto outbounds = std::make_shared<StaticOutbounds>(std::move(extra));
  auto d = dispatcher::Dispatcher::create(outbounds, nullptr, proxy::testing::SystemResolver::shared(), mode,
                                          dispatcher::StatisticsManager::create_without_ticker(), std::nullopt);
  return std::make_shared<EngineDispatcherSink>(std::move(d));
}

}  // namespace skarn::app::inbound::testing

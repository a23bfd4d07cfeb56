#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>

#include "skarn-lib/app/engine/runtime_components.h"
#include "skarn-lib/common/result.h"

namespace skarn::app::engine {

// How listener entries become inbounds. The engine's own builder is
// make_inbound_builder; tests hand in theirs. A builder keeps what its
// inbounds need (dispatcher, authenticator), never the inbound manager.
using InboundBuilderFactory = std::function<inbound::InboundBuilder(const RuntimeComponents&)>;

// The engine's builder of listeners over a component set: every listener
// kind through build_inbound.
inbound::InboundBuilder make_inbound_builder(const RuntimeComponents& components);

// Builds one set of components from a configuration, one logged step at a
// time: the default outbound interface (tun only), the authenticator, the
// inbound manager, the inbound providers, the tun runner, the DNS listener,
// then the core (profile cache, bootstrap outbounds, DNS resolver, outbound
// manager, databases, router, statistics manager, dispatcher), ending with
// "all core components initialized". Starts nothing but the cache's flush
// task and the statistics ticker; start_services starts the rest. Every
// component gets a child of `parent`. A reload hands in the running
// statistics manager, so totals and live connections carry over.
// `flow_only` is the flow engine's start: the profile cache is not read,
// every configured proxy must build ("outbound `{}` could not be
// initialized"), nothing is downloaded (no dashboard; each database must
// already be installed).
boost::asio::awaitable<Result<RuntimeComponents>> start_components(
    config::InternalConfig config, std::filesystem::path working_dir,
    runtime::CancellationToken parent, InboundBuilderFactory handlers = {},
    std::shared_ptr<dispatcher::StatisticsManager> keep_statistics = nullptr, bool flow_only = false);

// Starts the tun runner, the DNS listener, the listeners and the
// controller API, in that order.
void start_services(const RuntimeComponents& components, boost::asio::any_io_executor executor);

// Stops the tun runner, the DNS listener, the listeners and the controller
// API, and waits until every listener (the API's too) has released its
// sockets, so a following set can bind the same ports. The cache is flushed.
boost::asio::awaitable<void> release_services(const RuntimeComponents& components);
// Then what holds no port: the outbounds shut down, the set's tasks end. A
// reload does this after the new set's listeners are up, so the ports are
// closed for as short a time as the order allows.
boost::asio::awaitable<void> retire_components(const RuntimeComponents& components);
// Both, in that order.
boost::asio::awaitable<void> stop_components(const RuntimeComponents& components);

// Writes the fake-IP mappings the set's resolver still holds back to its
// file (the encrypted store). Blocking.
void flush_fake_ips(const RuntimeComponents& components);

}  // namespace skarn::app::engine

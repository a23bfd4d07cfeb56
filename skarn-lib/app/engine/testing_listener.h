#pragma once

// Test-only helpers: a listener handler that binds its TCP port and accepts
// (closing each connection at once), free ports, and port probes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "skarn-lib/common/testing/free_port.h"
#include "skarn-lib/app/inbound/inbound_manager.h"
#include "skarn-lib/common/error.h"

namespace skarn::app::testing {

namespace asio = boost::asio;

inline inbound::ListenerHandler accepting_handler(const config::InboundOpts& opts) {
  inbound::ListenerHandler h;
  h.tcp = true;
  auto ip = asio::ip::make_address(opts.common.listen.to_string());
  std::uint16_t port = opts.common.port;
  h.listen_tcp = [ip, port]() -> asio::awaitable<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(ip, port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return SkarnError::io(ec, ec.message());
    for (;;) {
      auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec) co_return SkarnError::io(aec, aec.message());
    }
  };
  return h;
}

inline inbound::HandlerBuilder accepting_builder() {
  return [](const config::InboundOpts& opts) -> std::optional<inbound::ListenerHandler> {
    return accepting_handler(opts);
  };
}

using skarn::testing::free_port;

inline bool port_open(std::uint16_t port) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// Polls `condition` every 10 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace skarn::app::testing

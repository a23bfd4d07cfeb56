#pragma once

// Test-only helpers: an inbound that binds its TCP port and accepts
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
#include "skarn-lib/app/inbound/inbound_factories.h"
#include "skarn-lib/common/error.h"

namespace skarn::app::testing {

namespace asio = boost::asio;

// Binds its TCP port and accepts, closing each connection at once; or, with
// no side, serves nothing.
class AcceptOnlyInbound : public proxy::inbound::InboundHandler {
 public:
  AcceptOnlyInbound(asio::ip::address ip, std::uint16_t port, bool tcp = true) : ip_(ip), port_(port), tcp_(tcp) {}

  bool handle_tcp() const override { return tcp_; }
  bool handle_udp() const override { return false; }
  asio::awaitable<Result<void>> listen_tcp() override {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(ip_, port_);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return SkarnError::io(ec, ec.message());
    for (;;) {
      auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec) co_return SkarnError::io(aec, aec.message());
    }
  }
  asio::awaitable<Result<void>> listen_udp() override { co_return ok(); }

 private:
  asio::ip::address ip_;
  std::uint16_t port_;
  bool tcp_;
};

inline inbound::InboundBuilder accepting_builder() {
  return [](const config::InboundOpts& opts) -> Result<proxy::inbound::InboundHandlerPtr> {
    auto ip = asio::ip::make_address(opts.common.listen.to_string());
    return proxy::inbound::InboundHandlerPtr(std::make_shared<AcceptOnlyInbound>(ip, opts.common.port));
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

// Polls `condition` every 10 ms for up to `limit` (a bound for a sanitized
// engine on a loaded two-core machine, where a reload alone can take seconds).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace skarn::app::testing

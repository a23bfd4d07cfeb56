#pragma once

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn-lib/proxy/inbound/authenticator.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::testing {

// The set-up the local proxy listeners (HTTP, SOCKS5, mixed) are tested
// with: one `Inbound` on a fresh loopback port, served by an engine thread
// whose sessions a relay sink records, and one nginx for the whole suite as
// the site behind it (empty when nginx is not installed; each suite decides
// what to skip).
template <class Inbound>
class LocalInboundFixture : public ::testing::Test {
 protected:
  using Nginx = testing::Nginx;

  static void SetUpTestSuite() { nginx_ = new std::optional<Nginx>(Nginx::start()); }
  static void TearDownTestSuite() { delete nginx_; }

  // The record of a listener at a fresh loopback port that dispatches to
  // the sink.
  proxy::inbound::InboundRecord record(std::vector<proxy::inbound::InboundUser> users = {}) {
    port_ = testing::free_port();
    proxy::inbound::InboundRecord r;
    r.addr = session::SocketAddr(boost::asio::ip::address_v4::loopback(), port_);
    r.dispatcher = sink_;
    r.authenticator = proxy::inbound::PlainAuthenticator::create(std::move(users));
    return r;
  }

  // Serves `r` and waits until its port takes connections.
  void serve(proxy::inbound::InboundRecord r) {
    engine_.serve(std::make_shared<Inbound>(std::move(r)));
    ASSERT_TRUE(testing::wait_for_tcp(port_));
  }

  void start(std::vector<proxy::inbound::InboundUser> users = {}) { serve(record(std::move(users))); }

  // A handler the listener relays through may cache a connection on the
  // engine's loop: its background tasks stop there, before that engine
  // goes away (at most 5 s), and the sink lets go of it.
  void stop_on_engine(AnyOutboundHandler handler) {
    if (!handler) return;
    std::promise<void> stopped;
    boost::asio::co_spawn(
        engine_.context(), [handler]() -> boost::asio::awaitable<void> { co_await handler->stop_background_tasks(); },
        [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait_for(std::chrono::seconds(5));
    sink_.reset();
  }

  // A URL of the suite's nginx, reached by name.
  static std::string site(const std::string& path = "/") {
    return "http://localhost:" + std::to_string((*nginx_)->port) + path;
  }

  static inline std::optional<Nginx>* nginx_ = nullptr;
  std::shared_ptr<testing::RelaySink> sink_ =
      std::make_shared<testing::RelaySink>();
  testing::EngineThread engine_;
  std::uint16_t port_ = 0;
};

}  // namespace skarn::proxy::testing

#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/proxy/shadowsocks/shadowsocks_inbound.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::shadowsocks::testing {

// Our Shadowsocks listener on a fresh loopback port, relaying directly, on
// an engine thread of its own.
struct SsListener {
  std::shared_ptr<proxy::testing::RelaySink> sink = std::make_shared<proxy::testing::RelaySink>();
  proxy::testing::EngineThread engine;
  std::uint16_t port = 0;
  std::shared_ptr<ShadowsocksInbound> inbound;
  std::chrono::milliseconds handshake_timeout = proxy::inbound::kDefaultHandshakeTimeout;

  // Serves and, when `wait`, waits until the port takes connections.
  bool start(std::string cipher, std::string password, std::vector<proxy::inbound::InboundUser> users = {},
             bool wait = true) {
    port = proxy::testing::free_port();
    ShadowsocksInboundOptions o;
    o.record.addr = session::SocketAddr(boost::asio::ip::address_v4::loopback(), port);
    o.record.dispatcher = sink;
    o.record.handshake_timeout = handshake_timeout;
    o.cipher = std::move(cipher);
    o.password = std::move(password);
    o.users = std::move(users);
    inbound = std::make_shared<ShadowsocksInbound>(std::move(o));
    engine.serve(inbound);
    return !wait || proxy::testing::wait_for_tcp(port);
  }
};

}  // namespace skarn::proxy::shadowsocks::testing

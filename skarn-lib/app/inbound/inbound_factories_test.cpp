/*
 * Builds listener entries with build_inbound, alone and through an InboundManager. One table
 * checks that each alternative yields a handler of its own type with the expected TCP, UDP and
 * user-list answers, and another checks how the error of a refused entry begins. No test runs an
 * event loop, so the handlers are only built and questioned and their listen loops are never
 * entered.
 */
#include "skarn-lib/app/inbound/inbound_factories.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/inbound/inbound_manager.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/anytls/inbound/anytls_inbound.h"
#include "skarn-lib/proxy/http/http_inbound.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_inbound.h"
#include "skarn-lib/proxy/inbound/accepting_inbound.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_inbound.h"
#include "skarn-lib/proxy/socks/socks5_inbound.h"
#include "skarn-lib/proxy/tunnel/tunnel_inbound.h"

namespace skarn::app::inbound {
namespace {

using proxy::inbound::InboundHandler;

// All entries share the name, loopback address and port, so two cases differ only in their kind.
config::InboundOpts entry(config::InboundOpts::Kind kind) {
  config::InboundOpts o;
  o.common.name = "in";
  o.common.listen = config::BindAddress{config::BindAddress::Family::V4, {127, 0, 0, 1}};
  o.common.port = 1;
  o.kind = std::move(kind);
  return o;
}

// A TLS listener's entry with only its password and identity files set.
template <typename Kind>
Kind tls_kind(std::string password, std::optional<std::string> certificate = std::nullopt,
              std::optional<std::string> key = std::nullopt) {
  // Fits any kind with password, certificate and private_key members, which lets AnyTls and
  // Hysteria2 share it. With both paths left out the entry names no identity files, and the first
  // test expects it to build all the same.
  Kind kind;
  kind.password = std::move(password);
  kind.certificate = std::move(certificate);
  kind.private_key = std::move(key);
  return kind;
}

config::inbound::Shadowsocks shadowsocks() {
  config::inbound::Shadowsocks kind;
  kind.cipher = "aes-128-gcm";
  kind.password = "secret";
  return kind;
}

template <typename Inbound>
bool is(const InboundHandler& handler) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing. A class derived
  // from Inbound would match too.
  return dynamic_cast<const Inbound*>(&handler) != nullptr;
}

// Every kind's line builds that kind's protocol, and only the kinds with
// user lists take a provider's users.
TEST(InboundFactories, EveryKindBuildsItsOwnProtocol) {
  log::ScopedCapture cap;  // the inbounds' stop lines
  struct Case {
    config::InboundOpts::Kind kind;
    std::function<bool(const InboundHandler&)> is_its_protocol;
    // The expected handle_udp(). It is false for Hysteria2 although QUIC runs over UDP, because
    // that endpoint is served from the handler's TCP side.
    bool udp;
    bool users;
  };
  const std::vector<Case> cases = {
      {config::inbound::Http{}, &is<proxy::http::HttpInbound>, false, false},
      {config::inbound::Socks{}, &is<proxy::socks::SocksInbound>, false, false},
      {config::inbound::Mixed{}, &is<proxy::mixed::MixedInbound>, false, false},
      {config::inbound::Tunnel{{"tcp", "udp"}, "example.com:80"}, &is<proxy::tunnel::TunnelInbound>, true, false},
      {shadowsocks(), &is<proxy::shadowsocks::ShadowsocksInbound>, true, true},
      {tls_kind<config::inbound::AnyTls>("secret"), &is<proxy::anytls::AnytlsInbound>, false, true},
      {tls_kind<config::inbound::Hysteria2>("secret"), &is<proxy::hysteria2::Hysteria2Inbound>, false, true},
  };
  // The table and the variant must have the same length, so an eighth kind added without a row
  // stops the test here.
  ASSERT_EQ(cases.size(), std::variant_size_v<config::InboundOpts::Kind>);
  for (const auto& c : cases) {
    auto opts = entry(c.kind);
    auto built = build_inbound(opts, InboundServices{});
    // Has to be an ASSERT, as the next line dereferences first the Result and then the handler
    // pointer inside it.
    ASSERT_TRUE(built) << opts.type_name() << ": " << built.error().display();
    const InboundHandler& handler = **built;
    EXPECT_TRUE(c.is_its_protocol(handler)) << opts.type_name();
    EXPECT_TRUE(handler.handle_tcp()) << opts.type_name();
    EXPECT_EQ(handler.handle_udp(), c.udp) << opts.type_name();
    EXPECT_EQ(handler.users_replaceable(), c.users) << opts.type_name();
  }
}

// The SOCKS5 and mixed entries' `udp` reaches the listener, which refuses
// UDP ASSOCIATE without it.
TEST(InboundFactories, SocksListenersCarryTheirUdpSwitch) {
  log::ScopedCapture cap;
  // Both values are tried, so a listener that ignores the switch and gives a fixed answer fails in
  // one of the two rounds.
  for (const bool udp : {true, false}) {
    for (auto kind : {config::InboundOpts::Kind(config::inbound::Socks{udp}),
                      config::InboundOpts::Kind(config::inbound::Mixed{udp})}) {
      auto built = build_inbound(entry(kind), InboundServices{});
      ASSERT_TRUE(built);
      // The switch is read back from the record of the common AcceptingInbound base, so no client
      // has to send a request.
      const auto* listener = dynamic_cast<const proxy::inbound::AcceptingInbound*>(built->get());
      ASSERT_NE(listener, nullptr);
      EXPECT_EQ(listener->record().udp, udp);
    }
  }
}

// The tunnel entry is refused because its target's port is the word http where the first test has
// 80, the two TLS entries because their identity files do not exist.
TEST(InboundFactories, RefusedEntriesSayWhy) {
  const std::string missing = "/nonexistent/listener.pem";
  struct Case {
    config::InboundOpts::Kind kind;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {config::inbound::Tunnel{{"tcp"}, "example.com:http"}, "tunnel inbound handler failed to create: "},
      {tls_kind<config::inbound::AnyTls>("p", missing, missing), "anytls TLS config error: "},
      {tls_kind<config::inbound::Hysteria2>("p", missing, missing), "hysteria2 TLS config error: "},
  };
  for (const auto& c : cases) {
    auto built = build_inbound(entry(c.kind), InboundServices{});
    ASSERT_FALSE(built) << c.prefix;
    // rfind from position 0 can match only at the very start, so 0 means that the message begins
    // with the prefix. What follows the prefix is left open.
    EXPECT_EQ(built.error().display().rfind(c.prefix, 0), 0u) << built.error().display();
  }
}

// The manager logs a refused entry and starts no task for it.
TEST(InboundFactories, TheManagerLogsARefusedEntryAndLeavesItDown) {
  log::ScopedCapture cap;
  InboundServices services;
  InboundBuilder builder = [services](const config::InboundOpts& o) { return build_inbound(o, services); };
  // The entry is refused inside start_listeners itself, so the log line and the table can be
  // checked without running the loop.
  auto m = InboundManager::create({entry(config::inbound::Tunnel{{"tcp"}, "example.com:http"})}, builder,
                                  runtime::CancellationToken());
  boost::asio::io_context ioc;
  m->start_listeners(ioc.get_executor());
  EXPECT_TRUE(cap.sink().contains("tunnel inbound handler failed to create: "));
  EXPECT_EQ(m->running_tasks(), 0u);
  EXPECT_FALSE(m->listener_info().front().active);
}

}  // namespace
}  // namespace skarn::app::inbound

/*
 * Checks the factory table in two ways. Sample options for a number of protocols must build a
 * handler that reports the expected name and type, which exercises lookup and factory together. A
 * default-made value of every variant alternative must then find a non-null factory, without
 * building anything.
 */
#include "skarn-lib/app/outbound/outbound_factories.h"

#include <gtest/gtest.h>

namespace skarn::app::outbound {
namespace {

using config::proxy::OutboundOptions;

// One row of the build test: what labels a failure, options is the input, name and proto are what
// the built handler must report.
struct Case {
  const char* what;
  OutboundOptions options;
  std::string name;
  proxy::OutboundType proto;
};

TEST(OutboundFactories, EachLandedProtocolBuildsItsHandler) {
  skarn::proxy::socks::HandlerOptions socks;
  socks.name = "office-socks";
  socks.server = "127.0.0.1";
  socks.port = 1080;
  skarn::proxy::http::HandlerOptions http;
  http.name = "office-http";
  http.server = "127.0.0.1";
  http.port = 3128;
  skarn::proxy::ssh::HandlerOptions ssh;
  ssh.common_opts.name = "bastion";
  ssh.common_opts.server = "127.0.0.1";
  ssh.common_opts.port = 22;
  skarn::proxy::shadowsocks::HandlerOptions ss;
  ss.name = "office-ss";
  ss.server = "127.0.0.1";
  ss.port = 8388;
  ss.cipher = "aes-128-gcm";
  skarn::proxy::trojan::HandlerOptions trojan;
  trojan.name = "edge-trojan";
  trojan.server = "127.0.0.1";
  trojan.port = 443;
  skarn::proxy::anytls::HandlerOptions anytls;
  anytls.name = "edge-anytls";
  anytls.server = "127.0.0.1";
  anytls.port = 8443;
  skarn::proxy::tuic::TuicOptions tuic;
  tuic.name = "edge-tuic";
  tuic.server = "127.0.0.1";
  tuic.port = 443;
  const Case cases[] = {
      {"direct", config::proxy::DirectOutboundOptions{"DIRECT"}, "DIRECT", proxy::OutboundType::Direct},
      {"reject", config::proxy::RejectOutboundOptions{"block"}, "REJECT", proxy::OutboundType::Reject},
      {"socks5", socks, "office-socks", proxy::OutboundType::Socks5},
      {"http", http, "office-http", proxy::OutboundType::Http},
      {"ssh", ssh, "bastion", proxy::OutboundType::Ssh},
      {"ss", ss, "office-ss", proxy::OutboundType::Shadowsocks},
      {"trojan", trojan, "edge-trojan", proxy::OutboundType::Trojan},
      {"anytls", anytls, "edge-anytls", proxy::OutboundType::AnyTls},
      {"tuic", tuic, "edge-tuic", proxy::OutboundType::Tuic},
      {"shadowquic", skarn::proxy::shadowquic::ShadowQuicOptions{"edge-sq"}, "edge-sq", proxy::OutboundType::ShadowQuic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The ASSERT forms leave the test at once, since the lines after them would call or
    // dereference a null pointer.
    ASSERT_NE(outbound_factory_of(c.options), nullptr);
    // The options are passed by value, so the const case is copied and the factory consumes the
    // copy.
    auto built = build_outbound(c.options);
    ASSERT_TRUE(built.ok());
    ASSERT_NE(built.value(), nullptr);
    EXPECT_EQ(built.value()->name(), c.name);
    EXPECT_EQ(built.value()->proto(), c.proto);
  }
}

// Every protocol of the table has its outbound now: no entry is skipped
// for want of a handler.
template <std::size_t... I>
std::vector<OutboundOptions> every_alternative(std::index_sequence<I...>) {
  // Pack expansion in braces keeps its order, so element i holds alternative i. Each alternative
  // has to be default constructible for this.
  return {OutboundOptions(std::in_place_index<I>)...};
}

// The sequence length comes from the variant, so a new alternative joins this test by itself and
// fails it until its table line is there.
TEST(OutboundFactories, EveryProtocolOfTheTableHasAFactory) {
  const auto all = every_alternative(std::make_index_sequence<std::variant_size_v<OutboundOptions>>());
  // EXPECT lets the loop go on after a null slot, so one run reports each of them by its table
  // position.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_NE(outbound_factory_of(all[i]), nullptr) << "alternative " << i;
}

}  // namespace
}  // namespace skarn::app::outbound

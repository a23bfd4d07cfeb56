/*
 * Tests the relay with fake members for UDP support, member order and refusals, and then end to
 * end through two local SOCKS servers to an nginx site. The end-to-end test confirms the hop order
 * from several sides: the log, the chain names, the kernel's connection table and the client
 * address the site reports. It is skipped when microsocks or nginx is not installed.
 */
#include "skarn-lib/proxy/group/relay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/group/group_testing.h"
#include "skarn-lib/proxy/socks/socks5_outbound.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::group {
namespace {

namespace t = proxy::testing;
using testing::FakeMember;
using testing::ListProvider;

std::shared_ptr<Relay> relay_over(std::vector<ProxyProviderPtr> providers) {
  return std::make_shared<Relay>(GroupOptions{"R", std::nullopt, std::nullopt}, std::move(providers));
}

TEST(RelayGroup, UdpSupportAndMembers) {
  boost::asio::io_context ioc;
  auto member = [&](const char* name, bool udp, ConnectorType kind) {
    auto m = std::make_shared<FakeMember>(name, ioc);
    m->udp = udp;
    m->connector = kind;
    return m;
  };
  struct Case {
    const char* what;
    std::vector<AnyOutboundHandler> members;
    bool udp;
  };
  // Order decides the first two cases: A accepts every kind, so B's missing UDP is never reached;
  // then A lacks UDP, so B is never asked.
  const std::vector<Case> cases = {
      {"the first accepts every connector kind", {member("A", true, ConnectorType::All), member("B", false, ConnectorType::Tcp)}, true},
      {"an earlier member without UDP", {member("A", false, ConnectorType::Tcp), member("B", true, ConnectorType::All)}, false},
      {"every member with UDP", {member("A", true, ConnectorType::Tcp), member("B", true, ConnectorType::Tcp)}, true},
      {"no members", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto relay = relay_over({std::make_shared<ListProvider>(c.members)});
    EXPECT_EQ(runtime::sync_wait(ioc, relay->support_udp()), c.udp);
  }

  // Two providers listing X: one hop, at the first place.
  auto x = member("X", true, ConnectorType::All);
  // X stands in both providers but must be dialled only once, or the chain would pass through it
  // twice.
  auto relay = relay_over({std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{x, member("Y", true, ConnectorType::All)}),
                           std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{x})});
  EXPECT_EQ(runtime::sync_wait(ioc, relay->members()), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(runtime::sync_wait(ioc, relay->support_connector()), ConnectorType::None);
  EXPECT_FALSE(runtime::sync_wait(ioc, group_map(relay)).contains("now"));
  EXPECT_EQ(display_name(relay->proto()), "Relay");

  session::Session s;
  auto empty = relay_over({std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{})});
  EXPECT_EQ(runtime::sync_wait(ioc, empty->connect_stream(s, nullptr)).error().display(), "no proxy available");
  log::ScopedCapture quiet;
  EXPECT_EQ(runtime::sync_wait(ioc, relay->connect_stream_with_connector(s, nullptr, nullptr)).error().display(),
            "tcp relay not supported for Relay");
  EXPECT_EQ(runtime::sync_wait(ioc, relay->connect_datagram_with_connector(s, nullptr, nullptr)).error().display(),
            "udp relay not supported for Relay");
}

// Established TCP connections from `local` (any port) to 127.0.0.1:port.
int connections_from(const std::string& local_hex, std::uint16_t port) {
  // The Linux table of IPv4 sockets, one line each. The heading line is read and dropped before
  // the loop.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int found = 0;
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    // The colon after the address ends the match there and leaves the port open. State 01 is an
    // established connection, so listening and closing sockets are not counted.
    if (local.rfind(local_hex + ":", 0) == 0 && rem == remote && state == "01") ++found;
  }
  return found;
}

std::string http_get(boost::asio::io_context& ioc, ProxyStream& stream) {
  // HTTP/1.0 without keep-alive makes the server close the connection after its reply, and that
  // close is what ends the read loop below.
  const std::string request = "GET / HTTP/1.0\r\nHost: relay.test\r\n\r\n";
  runtime::sync_wait(ioc, write_all(stream, asio::buffer(request)));
  std::string reply;
  char buffer[4096];
  for (;;) {
    auto r = runtime::sync_wait(ioc, stream.read_some(asio::buffer(buffer)));
    if (r.n == 0) break;
    reply.append(buffer, r.n);
  }
  return reply;
}

TEST(RelayGroup, ThroughTwoSocksServersToNginx) {
  auto program = t::find_program("microsocks");
  if (!program) GTEST_SKIP() << "microsocks is not installed";
  const auto site_port = t::free_port();
  // Doubled braces are fmt's escape for single ones. nginx fills in $remote_addr, so the reply
  // body names the address from which the last hop dialled.
  auto nginx = t::Nginx::start(fmt::format(
      " server {{ listen 127.0.0.1:{}; location / {{ return 200 \"from=$remote_addr\\n\"; }} }}\n", site_port));
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(t::wait_for_tcp(site_port));
  // Each server dials out from an address of its own, so every hop shows
  // where its connection came from.
  const auto first_port = t::free_port();
  t::ChildProcess first({*program, "-i", "127.0.0.1", "-p", std::to_string(first_port), "-b", "127.0.0.2"});
  const auto second_port = t::free_port();
  t::ChildProcess second({*program, "-i", "127.0.0.1", "-p", std::to_string(second_port), "-b", "127.0.0.3"});
  // Both servers must be accepting before the relay dials, or a slow start would look like a
  // failed hop.
  ASSERT_TRUE(t::wait_for_tcp(first_port) && t::wait_for_tcp(second_port));

  auto socks = [](const char* name, std::uint16_t port) {
    socks::HandlerOptions options;
    options.name = name;
    options.server = "127.0.0.1";
    options.port = port;
    return socks::Socks5Handler::create(options);
  };
  auto a = socks("A", first_port);
  auto b = socks("B", second_port);
  boost::asio::io_context ioc;
  session::Session session;
  session.destination = session::SocketAddr(boost::asio::ip::address_v4::loopback(), site_port);

  // Capturing starts before the connect, since the hops are logged while the chain is being built.
  log::ScopedCapture capture;
  auto relay = relay_over({std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{a, b})});
  auto stream = runtime::sync_wait(ioc, relay->connect_stream(session, nullptr));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_TRUE(capture->has("tcp relay `R` via proxy `A`"));
  EXPECT_TRUE(capture->has("relay `R` via proxy `B`"));
  const auto chain = (*stream)->chain()->names();
  // Stops the test here on an empty chain, because back() below needs an element.
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.back(), "R");
  EXPECT_NE(std::find(chain.begin(), chain.end(), "A"), chain.end());
  EXPECT_NE(std::find(chain.begin(), chain.end(), "B"), chain.end());
  // The second server's client is the first server.
  EXPECT_GE(connections_from("0200007F", second_port), 1);
  // The site sees the second server's outgoing address, so that server was the last hop.
  EXPECT_NE(http_get(ioc, **stream).find("from=127.0.0.3"), std::string::npos);

  // One member: that member alone, no entry for the relay.
  auto single = relay_over({std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{a})});
  auto direct = runtime::sync_wait(ioc, single->connect_stream(session, nullptr));
  ASSERT_TRUE(direct.ok()) << direct.error().display();
  EXPECT_EQ((*direct)->chain()->names(), std::vector<std::string>{"A"});
  // Now the site sees the first server's address, which shows that the second server took no part.
  EXPECT_NE(http_get(ioc, **direct).find("from=127.0.0.2"), std::string::npos);
}

}  // namespace
}  // namespace skarn::proxy::group

#include "skarn-lib/proxy/mixed/mixed_inbound.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"

namespace skarn::proxy::mixed {
namespace {

namespace t = proxy::testing;
using namespace std::string_literals;

class MixedInboundTest : public proxy::testing::LocalInboundFixture<MixedInbound> {
 protected:
  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  }

  std::string curl(const std::string& proxy, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "5", "--proxy", proxy};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(site());
    return t::run_program(argv).out;
  }
};

TEST_F(MixedInboundTest, SocksAndHttpOnOnePort) {
  start();
  const auto p = std::to_string(port_);
  // A client that connects and stays silent holds up nobody.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  EXPECT_EQ(curl("socks5h://127.0.0.1:" + p), "hello from nginx\n");
  EXPECT_EQ(curl("http://127.0.0.1:" + p), "hello from nginx\n");
  EXPECT_EQ(curl("http://127.0.0.1:" + p, {"-p"}), "hello from nginx\n");
  ::close(silent);
  auto sessions = sink_->sessions();
  ASSERT_EQ(sessions.size(), 3u);
  // A SOCKS5 CONNECT on a mixed port is recorded as Http.
  EXPECT_EQ(sessions[0].kind, session::Type::Http);
  EXPECT_EQ(sessions[1].kind, session::Type::Http);
  EXPECT_EQ(sessions[2].kind, session::Type::HttpConnect);
  EXPECT_EQ(t::raw_exchange(port_, "\x05\x01\x00"s, 200).bytes, "\x05\x00"s);
}

// A plain request on a mixed port goes through the HTTP forwarder: its
// heads of 60 KiB pass both ways, as on the HTTP port.
TEST_F(MixedInboundTest, LargeHeadsPassThroughTheForwarder) {
  start();
  const std::string a(60 * 1024, 'a');
  auto r = t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "-D", "-", "-H", "Cookie: a=" + a, "-x",
                           "http://127.0.0.1:" + std::to_string(port_), site("/cookies")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Set-Cookie: a=" + a + "\r\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\r\n\r\ncookies\n"));
}

TEST_F(MixedInboundTest, AuthenticationGovernsBoth) {
  start({{"alice", "s3cret"}});
  const auto p = std::to_string(port_);
  EXPECT_EQ(curl("socks5h://alice:s3cret@127.0.0.1:" + p), "hello from nginx\n");
  EXPECT_EQ(curl("http://127.0.0.1:" + p, {"-U", "alice:s3cret"}), "hello from nginx\n");
  EXPECT_EQ(curl("socks5h://alice:nope@127.0.0.1:" + p), "");
  EXPECT_EQ(curl("http://127.0.0.1:" + p, {"-o", "/dev/null", "-w", "%{http_code}", "-U", "alice:nope"}), "407");
}

TEST_F(MixedInboundTest, EmptyAndForeignClients) {
  log::ScopedCapture cap;
  start();
  EXPECT_TRUE(t::raw_exchange(port_, "", 200, true).closed);
  auto socks4 = t::raw_exchange(port_, "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, 300);
  EXPECT_TRUE(socks4.closed);
  auto wait_for = [&](const std::string& line) {
    for (int i = 0; i < 100 && !cap.sink().has(line); ++i) usleep(10000);
    return cap.sink().has(line);
  };
  EXPECT_TRUE(wait_for("failed to peek socket on mixed listener 127.0.0.1:" + std::to_string(port_)));
  // Connect-and-close costs anyone nothing: it must not flood the log above debug.
  EXPECT_EQ(cap.sink().find("failed to peek socket on mixed listener")->level, log::Level::Debug);
  EXPECT_TRUE(wait_for("Error while serving HTTP connection: bad method"));
  EXPECT_TRUE(sink_->sessions().empty());
  EXPECT_EQ(curl("socks5h://127.0.0.1:" + std::to_string(port_)), "hello from nginx\n");
}

}  // namespace
}  // namespace skarn::proxy::mixed

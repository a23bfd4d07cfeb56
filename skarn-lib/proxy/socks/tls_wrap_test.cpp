#include "skarn-lib/proxy/socks/tls_wrap.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/proxy/socks/plain_dial_connector.h"

namespace skarn::proxy::socks {
namespace {

namespace t = proxy::testing;

transport::Transport tls_options(bool skip_verification) {
  auto verifier = std::make_shared<tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt, skip_verification);
  transport::TlsOptions o;
  o.server_name = "proxy.skarn.test";
  o.client_config = *tls::load_client_certificate(verifier, std::nullopt, std::nullopt);
  return o;
}

TEST(TlsWrap, TalksToOpensslAndRefusesAnUntrustedServer) {
  auto openssl = t::find_program("openssl");
  if (!openssl) GTEST_SKIP() << "openssl is not installed";
  t::TempDir dir;
  const auto cert = tls::testing::make_cert("proxy.skarn.test", nullptr, -60, 3600, false);
  dir.write("cert.pem", cert.cert_pem);
  dir.write("key.pem", cert.key_pem);
  const auto port = t::free_port();
  t::ChildProcess server({*openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                          (dir.path() / "cert.pem").string(), "-key", (dir.path() / "key.pem").string(), "-rev",
                          "-quiet"});
  ASSERT_TRUE(t::wait_for_tcp(port));

  boost::asio::io_context ioc;
  auto dial = [&] {
    return std::move(runtime::sync_wait(
                         ioc, PlainDialConnector::shared()->connect_stream(nullptr, "127.0.0.1", port, std::nullopt)))
        .value();
  };
  auto stream = runtime::sync_wait(ioc, wrap_tls(dial(), tls_options(true)));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  const std::string line = "hello tls\n";
  ASSERT_TRUE(runtime::sync_wait(ioc, write_all(**stream, asio::buffer(line))).ok());
  std::string back(line.size(), '\0');
  ASSERT_TRUE(runtime::sync_wait(ioc, read_exact(**stream, asio::buffer(back))).ok());
  EXPECT_EQ(back, "slt olleh\n");

  // openssl s_server serves one client at a time: drop the first.
  stream = Result<ProxyStreamPtr>(ProxyStreamPtr{});
  auto refused = runtime::sync_wait(ioc, wrap_tls(dial(), tls_options(false)));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("TLS handshake failed: ")) << refused.error().display();

  transport::WsOptions ws;
  auto wrong = runtime::sync_wait(ioc, wrap_tls(dial(), ws));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(), "unsupported transport for a proxy server connection");
}

}  // namespace
}  // namespace skarn::proxy::socks

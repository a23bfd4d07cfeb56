// ss, socks5 and http entries to their handler options.
#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/config/proxy/entry_test_util.h"

namespace skarn::config::proxy {
namespace {

namespace transport = skarn::proxy::transport;
using testing::conversion_error;
using testing::converted;

// The mapping is left open on purpose: each test appends its own fields and the closing brace.
const std::string kSs = "{type: ss, name: s, server: ss.test, port: 8388, cipher: aes-256-gcm, "
                        "password: secret";

// Pins the defaults of a minimal entry: udp is on when not mentioned and no plugin is set. It also
// shows that "connect-via" ends up as the connector of the common options.
TEST(ShadowsocksConverter, PlainEntry) {
  auto o = converted<skarn::proxy::shadowsocks::HandlerOptions>(kSs + ", connect-via: hop}");
  EXPECT_EQ(o.name, "s");
  EXPECT_EQ(o.server, "ss.test");
  EXPECT_EQ(o.port, 8388);
  EXPECT_EQ(o.cipher, "aes-256-gcm");
  EXPECT_EQ(o.password, "secret");
  EXPECT_TRUE(o.udp);
  EXPECT_FALSE(o.plugin.has_value());
  EXPECT_EQ(o.common_opts.connector, "hop");
  EXPECT_FALSE(o.common_opts.icon.has_value());
}

TEST(ShadowsocksConverter, ObfsPlugin) {
  // Must exist before the conversion, or the warning would be logged without being captured.
  log::ScopedCapture cap;
  auto o = converted<skarn::proxy::shadowsocks::HandlerOptions>(
      kSs + ", plugin: obfs, plugin-opts: {mode: tls}}");
  ASSERT_TRUE(o.plugin.has_value());
  const auto& obfs = std::get<transport::SimpleObfsTlsOptions>(*o.plugin);
  EXPECT_EQ(obfs.host, kDefaultObfsHost);
  EXPECT_EQ(obfs.port, 8388);
  int warnings = 0;
  for (const auto& line : cap.sink().lines()) {
    // The comparison adds 1 for each matching line. The count is checked before the http
    // conversion below, which passes through the same warning again.
    warnings += line.message == "simple-obfs is deprecated, please use v2ray-plugin instead";
  }
  EXPECT_EQ(warnings, 1);
  auto http = converted<skarn::proxy::shadowsocks::HandlerOptions>(
      kSs + ", plugin: obfs, plugin-opts: {mode: http, host: 5}}");
  // A wrongly typed option counts as absent.
  EXPECT_EQ(std::get<transport::SimpleObfsHttpOptions>(*http.plugin).host, kDefaultObfsHost);
}

// The first entry shows the values derived from "tls: true" and host: port 443, path "/", and one
// Host header. The second shows which options are dropped and which are kept.
TEST(ShadowsocksConverter, V2rayPlugin) {
  auto o = converted<skarn::proxy::shadowsocks::HandlerOptions>(
      kSs + ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: cdn.test}}");
  const auto& v = std::get<transport::V2rayPluginOptions>(*o.plugin);
  EXPECT_EQ(v.port, 443);
  EXPECT_EQ(v.path, "/");
  EXPECT_EQ(v.headers, (transport::Headers{{"Host", "cdn.test"}}));
  ASSERT_TRUE(v.tls.has_value());
  EXPECT_EQ(v.tls->server_name, "cdn.test");
  EXPECT_EQ(v.tls->alpn, (std::vector<std::string>{"http/1.1"}));
  EXPECT_FALSE(v.mux);

  // "mux: 'yes'" is a text and so counts as absent; as a real true it would make the conversion
  // fail. The empty path becomes "/", the numeric X-N header is dropped, and the given Host header
  // is kept without a second one being added.
  auto kept = converted<skarn::proxy::shadowsocks::HandlerOptions>(
      kSs + ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: '', port: '99', "
            "mux: 'yes', headers: {Host: own.test, X-N: 1, X-T: t}}}");
  const auto& k = std::get<transport::V2rayPluginOptions>(*kept.plugin);
  EXPECT_EQ(k.port, 80);  // a text port counts as absent
  EXPECT_EQ(k.path, "/");
  EXPECT_EQ(k.headers, (transport::Headers{{"Host", "own.test"}, {"X-T", "t"}}));
  EXPECT_FALSE(k.tls.has_value());
  // The highest port accepted; the fault cases cover 65536, the first one refused.
  auto port = converted<skarn::proxy::shadowsocks::HandlerOptions>(
      kSs + ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, port: 65535}}");
  EXPECT_EQ(std::get<transport::V2rayPluginOptions>(*port.plugin).port, 65535);
}

// Only the password is required. Host and strict come from their defaults.
TEST(ShadowsocksConverter, ShadowTlsPlugin) {
  auto o = converted<skarn::proxy::shadowsocks::HandlerOptions>(
      kSs + ", plugin: shadow-tls, plugin-opts: {password: stls}}");
  const auto& s = std::get<transport::ShadowTlsOptions>(*o.plugin);
  EXPECT_EQ(s.host, kDefaultObfsHost);
  EXPECT_EQ(s.password, "stls");
  EXPECT_TRUE(s.strict);
}

// Each pair holds the end of an entry and the full error text expected for it. The mux case has no
// "invalid config: " prefix because that error is of the I/O kind, and the numeric shadow-tls
// password is reported as missing, not as mistyped.
TEST(ShadowsocksConverter, Faults) {
  const std::pair<std::string, std::string> cases[] = {
      {", plugin: obfs}", "invalid config: plugin_opts is required for plugin obfs"},
      {", plugin: obfs, plugin-opts: {host: h}}", "invalid config: obfs mode is required"},
      {", plugin: obfs, plugin-opts: {mode: websocket}}",
       "invalid config: invalid obfs mode: websocket"},
      {", plugin: v2ray-plugin}", "invalid config: plugin_opts is required for plugin v2ray-plugin"},
      {", plugin: v2ray-plugin, plugin-opts: {mode: quic}}", "invalid config: invalid obfs mode: quic"},
      {", plugin: v2ray-plugin, plugin-opts: {mode: websocket, mux: true}}",
       "v2ray plugin does not support mux"},
      {", plugin: v2ray-plugin, plugin-opts: {mode: websocket, port: 65536}}",
       "invalid config: v2ray-plugin port 65536 is out of range 0-65535"},
      {", plugin: shadow-tls}", "invalid config: plugin_opts is required for plugin shadow-tls"},
      {", plugin: shadow-tls, plugin-opts: {password: 7}}",
       "invalid config: shadow-tls password is required"},
      {", plugin: OBFS}", "invalid config: unsupported plugin: OBFS"},
  };
  for (const auto& [tail, error] : cases) {
    // The tail is printed on failure, since the loop would otherwise not show which case broke.
    EXPECT_EQ(conversion_error(kSs + tail), error) << tail;
  }
}

// Covers the code path the two kinds share: no TLS unless asked for, the server as TLS name when
// there is no sni, and sni taking its place when given.
TEST(Socks5AndHttpConverters, TlsAndDefaults) {
  auto plain = converted<skarn::proxy::socks::HandlerOptions>(
      "{type: socks5, name: s, server: 10.0.0.1, port: 1080}");
  EXPECT_TRUE(plain.udp);
  EXPECT_FALSE(plain.tls.has_value());
  EXPECT_FALSE(plain.user.has_value());

  // Opened before the TLS entry is converted, so that the missing warning below is a real result
  // and not just an empty capture.
  log::ScopedCapture cap;
  auto tls = converted<skarn::proxy::socks::HandlerOptions>(
      "{type: socks5, name: s, server: socks.test, port: 1080, username: u, password: p, "
      "tls: true, skip-cert-verify: true, udp: false}");
  // An explicit false overrides the default that the plain entry above shows.
  EXPECT_FALSE(tls.udp);
  EXPECT_EQ(tls.user, "u");
  const auto& t = std::get<transport::TlsOptions>(*tls.tls);
  EXPECT_EQ(t.server_name, "socks.test");
  // No ALPN list is requested for these kinds, unlike the v2ray plugin.
  EXPECT_TRUE(t.alpn.empty());
  EXPECT_TRUE(t.client_config->verifier().skip_verification());
  // socks5 and http do not warn about skipping verification.
  EXPECT_FALSE(cap.sink().contains("skipping TLS cert verification"));

  // The fingerprint is 64 hex digits, the length of a SHA-256 digest of 32 bytes. The check is
  // that it reaches the verifier as a pinned digest.
  auto http = converted<skarn::proxy::http::HandlerOptions>(
      "{type: http, name: h, server: proxy.test, port: 3128, tls: true, sni: other.test, "
      "fingerprint: '" + std::string(64, 'a') + "'}");
  const auto& ht = std::get<transport::TlsOptions>(*http.tls);
  EXPECT_EQ(ht.server_name, "other.test");
  EXPECT_TRUE(ht.client_config->verifier().pinned_sha256().has_value());
}

}  // namespace
}  // namespace skarn::config::proxy

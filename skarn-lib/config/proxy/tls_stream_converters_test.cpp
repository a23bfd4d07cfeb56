// trojan, anytls, vmess and vless entries to their handler options.
#include <gtest/gtest.h>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/config/proxy/entry_test_util.h"

namespace skarn::config::proxy {
namespace {

namespace transport = skarn::proxy::transport;
using testing::conversion_error;
using testing::converted;
using Alpn = std::vector<std::string>;

// The entry strings stop before the closing brace, so each test appends its extra keys and must
// supply the "}" itself.
const std::string kTrojan = "{type: trojan, name: t, server: trojan.test, port: 443, password: pw";
const std::string kAnytls = "{type: anytls, name: a, server: any.test, port: 443, password: pw";
const std::string kVmess =
    "{type: vmess, name: m, server: vmess.test, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0";
// The name l matters to the Warnings test, where the fingerprint message ends with it.
const std::string kVless =
    "{type: vless, name: l, server: vless.test, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(TrojanConverter, DefaultsAndAlpn) {
  auto o = converted<skarn::proxy::trojan::HandlerOptions>(kTrojan + "}");
  // std::get throws when the variant holds another alternative, so this also checks that plain TLS
  // was chosen without a tls key in the entry.
  const auto& tls = std::get<transport::TlsOptions>(o.tls);
  EXPECT_EQ(tls.server_name, "trojan.test");
  EXPECT_EQ(tls.alpn, (Alpn{"h2", "http/1.1"}));
  EXPECT_FALSE(o.transport.has_value());
  EXPECT_FALSE(o.udp);
  EXPECT_EQ(o.password, "pw");

  auto ws = converted<skarn::proxy::trojan::HandlerOptions>(
      kTrojan + ", network: ws, ws-opts: {path: /t, headers: {Host: cdn.test}}}");
  // The WebSocket upgrade used with ws is an HTTP/1.1 mechanism, so h2 must not be offered or the
  // server could select it.
  EXPECT_EQ(std::get<transport::TlsOptions>(ws.tls).alpn, (Alpn{"http/1.1"}));
  const auto& w = std::get<transport::WsOptions>(*ws.transport);
  // The Host header does not replace the host: ws_transport_options stores the server address
  // there and carries the headers separately.
  EXPECT_EQ(w.host, "trojan.test");
  EXPECT_EQ(w.port, 443);
  EXPECT_EQ(w.path, "/t");
  EXPECT_EQ(w.headers, (transport::Headers{{"Host", "cdn.test"}}));

  auto grpc = converted<skarn::proxy::trojan::HandlerOptions>(
      kTrojan + ", network: grpc, sni: front.test, grpc-opts: {grpc-service-name: svc}, alpn: []}");
  EXPECT_TRUE(std::get<transport::TlsOptions>(grpc.tls).alpn.empty());
  const auto& g = std::get<transport::GrpcOptions>(*grpc.transport);
  // The sni is handed on as the gRPC server name and wins over the server address; without it the
  // host would be trojan.test.
  EXPECT_EQ(g.host, "front.test");
  EXPECT_EQ(g.path, "/svc");
  // An empty grpc-opts record counts as present, so this converts while a missing one is a fault.
  // With no service name the path is "/" plus nothing.
  auto grpc_default = converted<skarn::proxy::trojan::HandlerOptions>(
      kTrojan + ", network: grpc, grpc-opts: {}}");
  EXPECT_EQ(std::get<transport::TlsOptions>(grpc_default.tls).alpn, (Alpn{"h2", "http/1.1"}));
  EXPECT_EQ(std::get<transport::GrpcOptions>(*grpc_default.transport).path, "/");
}

TEST(TrojanConverter, FaultsAndWarning) {
  // The texts are compared whole. 'a b' becomes the path "/a b", which fails on the blank, and the
  // certificate row has no "invalid config: " prefix because that error comes from the loader.
  const std::pair<std::string, std::string> cases[] = {
      {", network: ws}", "invalid config: ws_opts is required for ws"},
      {", network: grpc}", "invalid config: grpc_opts is required for grpc"},
      {", network: grpc, grpc-opts: {grpc-service-name: 'a b'}}", "invalid config: invalid grpc_opts"},
      {", network: h2, h2-opts: {path: /}}", "invalid config: unsupported trojan network: h2"},
      {", network: tcp}", "invalid config: unsupported trojan network: tcp"},
      {", tls-cert: cert.pem}", "tls-cert and tls-key must both be set or both omitted"},
  };
  for (const auto& [tail, error] : cases) EXPECT_EQ(conversion_error(kTrojan + tail), error) << tail;
  // The capture has to be in place before the conversion, since the warning is logged while the
  // entry is being converted.
  log::ScopedCapture cap;
  converted<skarn::proxy::trojan::HandlerOptions>(kTrojan + ", skip-cert-verify: true}");
  EXPECT_TRUE(cap.sink().has("skipping TLS cert verification for trojan.test"));
}

TEST(AnytlsConverter, OptionsAndRefusals) {
  auto o = converted<skarn::proxy::anytls::HandlerOptions>(kAnytls + ", udp: true, sni: s.test}");
  const auto& tls = std::get<transport::TlsOptions>(o.tls);
  EXPECT_EQ(tls.server_name, "s.test");
  EXPECT_EQ(tls.alpn, (Alpn{"h2", "http/1.1"}));
  EXPECT_TRUE(o.udp);
  // As with trojan, an empty list is a choice of its own and does not bring back the h2 and
  // http/1.1 default.
  auto empty = converted<skarn::proxy::anytls::HandlerOptions>(kAnytls + ", alpn: []}");
  EXPECT_TRUE(std::get<transport::TlsOptions>(empty.tls).alpn.empty());

  // The first row sets both a fingerprint and an idle timeout and expects the fingerprint text,
  // which pins the order of the checks. An interval of 0 is refused as well, so the presence of
  // the key counts, not its value. The lone "a" in the texts is the entry's name.
  const std::pair<std::string, std::string> cases[] = {
      {", client-fingerprint: chrome, idle-session-timeout: 30}",
       "invalid config: anytls a requests fingerprint spoofing, which is not supported"},
      {", idle-session-check-interval: 0}",
       "invalid config: anytls a requests idle-session tuning, which is not supported"},
      {", min-idle-session: 2}",
       "invalid config: anytls a requests idle-session tuning, which is not supported"},
      {", tls-key: key.pem}", "tls-cert and tls-key must both be set or both omitted"},
  };
  for (const auto& [tail, error] : cases) EXPECT_EQ(conversion_error(kAnytls + tail), error) << tail;
}

TEST(VmessConverter, Table) {
  auto plain = converted<skarn::proxy::vmess::HandlerOptions>(kVmess + "}");
  EXPECT_EQ(plain.alter_id, 0);
  EXPECT_EQ(plain.security, "");
  // With no udp key vmess turns UDP on, whereas trojan leaves it off.
  EXPECT_TRUE(plain.udp);
  EXPECT_FALSE(plain.tls.has_value());
  EXPECT_FALSE(plain.transport.has_value());

  auto ws = converted<skarn::proxy::vmess::HandlerOptions>(
      kVmess + ", cipher: auto, tls: true, network: ws, ws-opts: {headers: {Host: cdn.test}}}");
  EXPECT_EQ(ws.security, "auto");
  const auto& t = std::get<transport::TlsOptions>(*ws.tls);
  // Without a servername the Host header of ws-opts becomes the TLS server name, ahead of the
  // server address.
  EXPECT_EQ(t.server_name, "cdn.test");
  EXPECT_EQ(t.alpn, (Alpn{"http/1.1"}));

  // The ws-opts header supplies the TLS server name even though the network is grpc, so TLS sees
  // cdn.test while the gRPC host stays vmess.test.
  auto grpc = converted<skarn::proxy::vmess::HandlerOptions>(
      kVmess + ", tls: true, network: grpc, grpc-opts: {grpc-service-name: g}, "
               "ws-opts: {headers: {Host: cdn.test}}}");
  EXPECT_EQ(std::get<transport::TlsOptions>(*grpc.tls).alpn, (Alpn{"h2"}));
  EXPECT_EQ(std::get<transport::TlsOptions>(*grpc.tls).server_name, "cdn.test");
  // The gRPC host is never the WebSocket header.
  EXPECT_EQ(std::get<transport::GrpcOptions>(*grpc.transport).host, "vmess.test");
  // An explicit servername is used for TLS but does not reach the h2 hosts, which fall back to a
  // list holding the server address. Alpn is just an alias for a vector of strings here.
  auto named = converted<skarn::proxy::vmess::HandlerOptions>(
      kVmess + ", tls: true, servername: sn.test, network: h2, h2-opts: {}}");
  EXPECT_EQ(std::get<transport::TlsOptions>(*named.tls).server_name, "sn.test");
  EXPECT_EQ(std::get<transport::H2Options>(*named.transport).hosts, (Alpn{"vmess.test"}));
  // TLS without a network offers no ALPN at all, unlike trojan, which offers h2 and http/1.1.
  auto bare_tls = converted<skarn::proxy::vmess::HandlerOptions>(kVmess + ", tls: true}");
  EXPECT_TRUE(std::get<transport::TlsOptions>(*bare_tls.tls).alpn.empty());

  // vmess refuses an explicit tcp network, which vless accepts; a plain vmess entry leaves the key
  // out. The path and service name 'a b' both fail on the blank.
  const std::pair<std::string, std::string> faults[] = {
      {", network: tcp}", "invalid config: unsupported network: tcp"},
      {", network: ws}", "invalid config: ws_opts is required for ws"},
      {", network: h2}", "invalid config: h2_opts is required for h2"},
      {", network: grpc}", "invalid config: grpc_opts is required for grpc"},
      {", network: h2, h2-opts: {path: 'a b'}}", "invalid config: invalid h2 options"},
      {", network: grpc, grpc-opts: {grpc-service-name: 'a b'}}", "invalid config: invalid grpc options"},
  };
  for (const auto& [tail, error] : faults) EXPECT_EQ(conversion_error(kVmess + tail), error) << tail;
}

TEST(VlessConverter, Table) {
  // Naming tcp gives the same result as naming no network: the transport stays empty.
  auto tcp = converted<skarn::proxy::vless::HandlerOptions>(kVless + ", network: tcp}");
  EXPECT_FALSE(tcp.transport.has_value());
  EXPECT_FALSE(tcp.tls.has_value());
  EXPECT_TRUE(tcp.udp);

  std::vector<uint8_t> key(32, 7);
  std::string pub = encoding::encode_base64(key, encoding::Base64Alphabet::UrlSafeNoPad);
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding. The '=' fault
  // further down relies on this length for its offset.
  ASSERT_EQ(pub.size(), 43u);
  // A lone tls-cert is accepted when reality-opts is present, while the last fault row shows a
  // lone tls-key refused without it. The flow loses its -udp443 suffix on the way into the
  // options.
  auto reality = converted<skarn::proxy::vless::HandlerOptions>(
      kVless + ", tls: true, tls-cert: only.pem, flow: xtls-rprx-vision-udp443, "
               "reality-opts: {public-key: " + pub + ", short-id: 0aBc}}");
  const auto& r = std::get<transport::RealityOptions>(*reality.tls);
  EXPECT_EQ(r.public_key[0], 7);
  // Hex digits are read in pairs and in either case, so 0aBc gives the bytes 0a and bc.
  EXPECT_EQ(r.short_id, (std::vector<uint8_t>{0x0a, 0xbc}));
  EXPECT_EQ(r.server_name, "vless.test");
  EXPECT_EQ(reality.flow, "xtls-rprx-vision");
  auto vision = converted<skarn::proxy::vless::HandlerOptions>(kVless + ", flow: xtls-rprx-vision}");
  EXPECT_EQ(vision.flow, "xtls-rprx-vision");
  // reality-opts is enough to set the TLS options; this entry has no tls key.
  auto empty_sid = converted<skarn::proxy::vless::HandlerOptions>(
      kVless + ", reality-opts: {public-key: " + pub + ", short-id: ''}}");
  EXPECT_TRUE(std::get<transport::RealityOptions>(*empty_sid.tls).short_id.empty());

  auto ws = converted<skarn::proxy::vless::HandlerOptions>(
      kVless + ", tls: true, network: ws, ws-opts: {headers: {Host: cdn.test}, max-early-data: -1}}");
  EXPECT_EQ(std::get<transport::TlsOptions>(*ws.tls).server_name, "cdn.test");
  // The early-data limit is signed and passed through as written, so -1 arrives as -1 and is not
  // replaced by the default of 0.
  EXPECT_EQ(std::get<transport::WsOptions>(*ws.transport).max_early_data, -1);

  // 31 bytes are valid base64 but one short of a key, so this reaches the length check rather than
  // the decoder's error.
  std::string short_key =
      encoding::encode_base64(std::vector<uint8_t>(31, 1), encoding::Base64Alphabet::UrlSafeNoPad);
  // quic is refused with and without TLS. The key takes offsets 0 to 42, so the added '=' is
  // reported at 43, and abc leaves one hex digit without a partner.
  const std::pair<std::string, std::string> faults[] = {
      {", tls: true, network: quic}", "invalid config: unsupported network: quic"},
      {", network: quic}", "invalid config: unsupported network: quic"},
      {", reality-opts: {public-key: '" + pub + "=', short-id: ab}}",
       "invalid config: reality public-key base64: invalid symbol '=' at offset 43"},
      {", reality-opts: {public-key: " + short_key + ", short-id: ab}}",
       "invalid config: reality public-key must decode to 32 bytes"},
      {", reality-opts: {public-key: " + pub + ", short-id: abc}}",
       "invalid config: reality short-id hex: odd number of digits"},
      {", tls: true, tls-key: k.pem}", "tls-cert and tls-key must both be set or both omitted"},
  };
  for (const auto& [tail, error] : faults) EXPECT_EQ(conversion_error(kVless + tail), error) << tail;
}

TEST(VlessConverter, Warnings) {
  log::ScopedCapture cap;
  converted<skarn::proxy::vless::HandlerOptions>(kVless + ", client-fingerprint: chrome}");
  int uTls = 0;
  for (const auto& line : cap.sink().lines()) {
    // The comparison adds 1 for each matching line, so the total also exposes a warning that is
    // logged twice.
    uTls += line.message == "client-fingerprint (uTLS) is not yet implemented, ignored for l";
  }
  EXPECT_EQ(uTls, 1);
  // Lines from the first conversion are dropped so that the next check sees just what follows.
  cap.sink().clear();
  std::vector<uint8_t> key(32, 7);
  std::string pub = encoding::encode_base64(key, encoding::Base64Alphabet::UrlSafeNoPad);
  converted<skarn::proxy::vless::HandlerOptions>(
      kVless + ", skip-cert-verify: true, reality-opts: {public-key: " + pub + ", short-id: ''}}");
  EXPECT_TRUE(cap.sink().has("skipping TLS cert verification for vless.test"));
  cap.sink().clear();
  // vmess warns about the skipped verification even though this entry does not turn TLS on.
  converted<skarn::proxy::vmess::HandlerOptions>(kVmess + ", skip-cert-verify: true}");
  EXPECT_TRUE(cap.sink().has("skipping TLS cert verification for vmess.test"));
}

}  // namespace
}  // namespace skarn::config::proxy

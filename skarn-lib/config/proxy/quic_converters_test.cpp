// hysteria2, tuic and shadowquic entries to their handler options.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/config/proxy/converters.h"
#include "skarn-lib/config/proxy/entry_test_util.h"

namespace skarn::config::proxy {
namespace {

using testing::conversion_error;
using testing::converted;
using testing::read_error;
using skarn::proxy::hysteria2::HystOption;
using skarn::proxy::tuic::TuicOptions;

// The YAML map is left open on purpose: each case appends its own keys and the closing brace.
const std::string kHy2 =
    "{type: hysteria2, name: h, server: hy.test, port: 443, password: pw, skip-cert-verify: false";
// Left open in the same way as kHy2.
const std::string kTuic =
    "{type: tuic, name: t, server: tuic.test, port: 443, password: pw, "
    "uuid: b831381d-6324-4d53-ad4f-8cda48b30811";

// The minimal entry shows which values the converter fills in. The server is a domain, so it
// doubles as the SNI.
TEST(Hysteria2Converter, Defaults) {
  auto o = converted<HystOption>(kHy2 + "}");
  EXPECT_EQ(o.sni, "hy.test");
  EXPECT_FALSE(o.server_is_ip);
  EXPECT_EQ(o.alpn, (std::vector<std::string>{"h3"}));
  EXPECT_FALSE(o.obfs.has_value());
  EXPECT_FALSE(o.up_down_mbps.has_value());
  EXPECT_FALSE(o.ports.has_value());
  EXPECT_EQ(o.quic.idle_timeout_ms, 300000u);
  EXPECT_EQ(o.quic.keep_alive_interval_ms, 10000u);
  EXPECT_TRUE(o.quic.mtu_discovery);
  ASSERT_TRUE(o.tls);
  EXPECT_FALSE(o.tls->verifier().skip_verification());

  // With an IP server there is no domain to fall back on, so the SNI stays unset.
  auto ip = converted<HystOption>(
      "{type: hysteria2, name: h, server: '2001:db8::1', port: 443, password: pw, "
      "skip-cert-verify: true}");
  EXPECT_TRUE(ip.server_is_ip);
  EXPECT_FALSE(ip.sni.has_value());
}

TEST(Hysteria2Converter, ObfsBandwidthAndMtu) {
  auto only_password = converted<HystOption>(kHy2 + ", obfs-password: x}");
  EXPECT_FALSE(only_password.obfs.has_value());
  auto salamander = converted<HystOption>(kHy2 + ", obfs: salamander, obfs-password: x}");
  ASSERT_TRUE(salamander.obfs.has_value());
  EXPECT_EQ(salamander.obfs->password, "x");
  // The map form with a null value means the same as the plain word, while obfs: null counts as no
  // obfs at all.
  EXPECT_TRUE(converted<HystOption>(kHy2 + ", obfs: {salamander: null}, obfs-password: x}").obfs);
  EXPECT_FALSE(converted<HystOption>(kHy2 + ", obfs: null, obfs-password: x}").obfs);
  // An unknown obfs name is refused while the entry is read, so this uses read_error. The missing
  // password below is found later, by the converter.
  EXPECT_NE(read_error(kHy2 + ", obfs: blowfish}").find("unknown variant `blowfish`, expected `salamander`"),
            std::string::npos);
  EXPECT_EQ(conversion_error(kHy2 + ", obfs: salamander}"),
            "invalid config: hysteria2 found obfs enable, but obfs password is none");
  EXPECT_FALSE(converted<HystOption>(kHy2 + ", up: 100}").up_down_mbps.has_value());
  // Bandwidths resolve to whole Mbps: '30 Mbps' is 30 and '1.5g' is 1500.
  auto both = converted<HystOption>(kHy2 + ", up: '30 Mbps', down: '1.5g'}");
  EXPECT_EQ(both.up_down_mbps, std::make_pair(uint64_t(30), uint64_t(1500)));
  // 1500 kbps would be 1.5 Mbps, which is not a whole number.
  EXPECT_NE(read_error(kHy2 + ", up: '1500 kbps'}").find("bandwidth must resolve to a whole Mbps value"),
            std::string::npos);
  // Opened before the conversion, which is what writes the debug line checked at the end.
  log::ScopedCapture cap;
  auto mtu = converted<HystOption>(kHy2 + ", disable-mtu-discovery: true, udp-mtu: 1200, cwnd: 32}");
  EXPECT_FALSE(mtu.quic.mtu_discovery);
  EXPECT_EQ(mtu.udp_mtu, 1200u);
  EXPECT_EQ(mtu.cwnd, 32u);
  EXPECT_TRUE(cap.sink().has("disable mtu discovery"));
}

// Covers both the parser called directly and the error text that the hysteria2 converter wraps
// around its failures.
TEST(Hysteria2Converter, PortsGrammar) {
  auto o = converted<HystOption>(kHy2 + ", ports: '20000-20100,443'}");
  ASSERT_TRUE(o.ports.has_value());
  EXPECT_EQ(o.ports->base, 443);
  EXPECT_EQ(o.ports->singles, (std::vector<uint16_t>{443}));
  ASSERT_EQ(o.ports->ranges.size(), 1u);
  // One base port, one single and 101 ports in the range, both ends included. Port 443 is counted
  // twice, as base and as single.
  EXPECT_EQ(o.ports->candidate_count(), 1u + 1u + 101u);
  // Picks run through the base port, then the singles, then the ranges: 0 is the base, 2 the first
  // port of the range and 102 its last, 20100.
  EXPECT_EQ(o.ports->pick(0), 443);
  EXPECT_EQ(o.ports->pick(2), 20000);
  EXPECT_EQ(o.ports->pick(102), 20100);

  auto spaced = parse_hysteria2_ports(1, "443, 8443");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->singles, (std::vector<uint16_t>{443, 8443}));
  auto backwards = parse_hysteria2_ports(443, "1000-900");
  ASSERT_TRUE(backwards.ok());
  EXPECT_EQ(backwards->candidate_count(), 1u);  // only the base port
  // The fixed seed keeps the draws the same from run to run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(backwards->draw(rng), 443);
  // The set merges the two 443 candidates, so 103 candidates give 102 distinct ports.
  std::set<uint16_t> drawn;
  for (int i = 0; i < 2000; ++i) drawn.insert(o.ports->draw(rng));
  EXPECT_EQ(drawn.size(), 102u);  // 443 and 20000..20100
  // The part after the second hyphen is ignored, so the range ends at 20.
  auto extra = parse_hysteria2_ports(1, "10-20-30");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->ranges[0].end, 20);

  // The trailing comma leaves an empty last piece, and the message quotes the whole list.
  EXPECT_EQ(conversion_error(kHy2 + ", ports: '443,'}"),
            "invalid config: hysteria2 parse ports error: cannot parse integer from empty "
            "string, ports: 443,");
  // Spaces around a comma are accepted, as in "443, 8443" above, but not around the hyphen.
  EXPECT_EQ(conversion_error(kHy2 + ", ports: '443 - 500'}"),
            "invalid config: hysteria2 parse ports error: invalid digit found in string, ports: "
            "443 - 500");
  // 70000 is above 65535, the largest 16-bit port.
  EXPECT_EQ(conversion_error(kHy2 + ", ports: '70000'}"),
            "invalid config: hysteria2 parse ports error: number too large to fit in target "
            "type, ports: 70000");
}

TEST(Hysteria2Converter, TlsFaultsAndLongDomain) {
  // A certificate without its key is refused, and the message gets the "hysteria2 TLS:" prefix.
  EXPECT_EQ(conversion_error(kHy2 + ", tls-cert: c.pem}"),
            "hysteria2 TLS: tls-cert and tls-key must both be set or both omitted");
  // One byte over the limit of 255. The expected text has no "invalid config:" prefix because it
  // is an I/O error.
  std::string long_name(256, 'a');
  EXPECT_EQ(conversion_error("{type: hysteria2, name: h, server: " + long_name +
                             ", port: 1, password: p, skip-cert-verify: false}"),
            "domain too long");
  // An unusable fingerprint is kept, not an error: handshakes fail with it.
  auto bad_pin = converted<HystOption>(kHy2 + ", fingerprint: 'zz'}");
  ASSERT_TRUE(bad_pin.tls);
  EXPECT_TRUE(bad_pin.tls->verifier().load_error().has_value());
}

TEST(TuicConverter, Defaults) {
  auto o = converted<TuicOptions>(kTuic + "}");
  EXPECT_EQ(o.uuid.to_string(), "b831381d-6324-4d53-ad4f-8cda48b30811");
  EXPECT_EQ(o.alpn, (std::vector<std::string>{"h3"}));
  EXPECT_EQ(o.udp_relay_mode, skarn::proxy::tuic::UdpRelayMode::Native);
  EXPECT_EQ(o.congestion_controller, skarn::proxy::tuic::CongestionController::Bbr);
  EXPECT_EQ(o.heartbeat_ms, 3000u);
  EXPECT_EQ(o.request_timeout_ms, 4000u);
  EXPECT_EQ(o.gc_interval_ms, 3000u);
  EXPECT_EQ(o.gc_lifetime_ms, 15000u);
  EXPECT_EQ(o.max_udp_relay_packet_size, 1200u);
  // The default request timeout of 4000 is below the ten-second floor, so the floor is what shows
  // here.
  EXPECT_EQ(o.quic.idle_timeout_ms, 10000u);
  // Taken from the heartbeat, which is 3000 by default.
  EXPECT_EQ(o.quic.keep_alive_interval_ms, 3000u);
  EXPECT_EQ(o.quic.max_concurrent_bidi_streams, 32u);
  EXPECT_EQ(o.quic.send_window, 16777216u);
  EXPECT_EQ(o.quic.receive_window, 8388608u);
  EXPECT_FALSE(o.zero_rtt);
  // An empty list gets the same default as a missing one.
  EXPECT_EQ(converted<TuicOptions>(kTuic + ", alpn: []}").alpn, (std::vector<std::string>{"h3"}));
  // fast-open turns on 0-RTT without reduce-rtt being set.
  EXPECT_TRUE(converted<TuicOptions>(kTuic + ", fast-open: true}").zero_rtt);
}

TEST(TuicConverter, ModesTimeoutsAndLimits) {
  // Letter case is ignored and a hyphen counts as an underscore; the spelling without a separator
  // is accepted as well.
  EXPECT_EQ(converted<TuicOptions>(kTuic + ", congestion-controller: New-Reno}").congestion_controller,
            skarn::proxy::tuic::CongestionController::NewReno);
  EXPECT_EQ(converted<TuicOptions>(kTuic + ", congestion-controller: NEWRENO}").congestion_controller,
            skarn::proxy::tuic::CongestionController::NewReno);
  EXPECT_EQ(converted<TuicOptions>(kTuic + ", udp-relay-mode: QUIC}").udp_relay_mode,
            skarn::proxy::tuic::UdpRelayMode::Quic);
  // One value on each side of the ten-second floor: 5000 is raised to it, 20000 is kept.
  EXPECT_EQ(converted<TuicOptions>(kTuic + ", request-timeout: 5000}").quic.idle_timeout_ms, 10000u);
  EXPECT_EQ(converted<TuicOptions>(kTuic + ", request-timeout: 20000}").quic.idle_timeout_ms, 20000u);
  // The two ends of the allowed range; 511 and 65536 are among the faults below.
  EXPECT_EQ(converted<TuicOptions>(kTuic + ", max-udp-relay-packet-size: 512}").max_udp_relay_packet_size, 512u);
  EXPECT_EQ(converted<TuicOptions>(kTuic + ", max-udp-relay-packet-size: 65535}").max_udp_relay_packet_size, 65535u);

  // Each row is the end of an entry and the exact error expected. The first row has two faults and
  // shows that connect-via is reported first. 4611686018427387904 is 2 to the power of 62, the
  // first value too large for a QUIC variable-length integer. The last row has no prefix because
  // TLS errors pass through unchanged.
  const std::pair<std::string, std::string> faults[] = {
      {", connect-via: hop, udp-relay-mode: bogus}",
       "invalid config: TUIC connect-via is not supported by the clean-room QUIC transport"},
      {", udp-relay-mode: udp}", "invalid config: unknown TUIC UDP relay mode: udp"},
      {", congestion-controller: Vegas}", "invalid config: unknown TUIC congestion controller: Vegas"},
      {", request-timeout: 0}",
       "invalid config: TUIC timeout and garbage-collection intervals must be non-zero"},
      {", gc-lifetime: 0}",
       "invalid config: TUIC timeout and garbage-collection intervals must be non-zero"},
      {", max-open-stream: 0}",
       "invalid config: TUIC stream count and flow-control windows must be non-zero"},
      {", max-open-stream: 4611686018427387904}",
       "invalid config: TUIC max-open-stream exceeds QUIC VarInt"},
      {", receive-window: 4611686018427387904}",
       "invalid config: TUIC receive-window exceeds QUIC VarInt"},
      {", max-udp-relay-packet-size: 511}",
       "invalid config: TUIC max UDP relay packet size must be within 512...65535"},
      {", max-udp-relay-packet-size: 65536}",
       "invalid config: TUIC max UDP relay packet size must be within 512...65535"},
      {", tls-key: k.pem}", "tls-cert and tls-key must both be set or both omitted"},
  };
  // The tail is printed on failure to show which row it was.
  for (const auto& [tail, error] : faults) EXPECT_EQ(conversion_error(kTuic + tail), error) << tail;
}

// The base leaves out the server so that each case can add its own kind of host. It includes
// connect-via, which this converter accepts although the TUIC one refuses it.
TEST(ShadowQuicConverter, AddressAlpnAndDefaults) {
  const std::string base = "{type: shadowquic, name: q, port: 443, password: p, username: u, "
                           "server-name: sn.test, connect-via: hop";
  // The address is quoted because of its colons in YAML, and it comes out in brackets before the
  // port.
  auto v6 = converted<skarn::proxy::shadowquic::ShadowQuicOptions>(base + ", server: '2001:db8::1'}");
  EXPECT_EQ(v6.addr, "[2001:db8::1]:443");
  EXPECT_EQ(v6.alpn, (std::vector<std::string>{"h3"}));
  EXPECT_EQ(v6.initial_mtu, 1300);
  EXPECT_EQ(v6.min_mtu, 1290);
  EXPECT_EQ(v6.keep_alive_interval, 0u);
  EXPECT_TRUE(v6.zero_rtt);
  EXPECT_FALSE(v6.over_stream);
  EXPECT_TRUE(v6.gso);
  EXPECT_TRUE(v6.mtu_discovery);
  // No default is filled in for congestion control, so an absent key stays absent.
  EXPECT_FALSE(v6.congestion_control.has_value());
  auto domain = converted<skarn::proxy::shadowquic::ShadowQuicOptions>(
      base + ", server: q.test, alpn: [], gso: false}");
  EXPECT_EQ(domain.addr, "q.test:443");
  // An explicitly empty list survives here, unlike in the TUIC case above.
  EXPECT_TRUE(domain.alpn.empty());
  EXPECT_FALSE(domain.gso);
  // 256 bytes, the shortest domain that is refused.
  EXPECT_EQ(conversion_error(base + ", server: " + std::string(256, 'q') + "}"), "domain too long");
}

}  // namespace
}  // namespace skarn::config::proxy

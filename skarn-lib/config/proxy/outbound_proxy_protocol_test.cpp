/*
 * Feeds small YAML snippets to the proxy entry reader and checks either the record that comes out
 * or the wording of the error. Most cases hand one flow mapping to read_entry or read_error; the
 * merge key case parses a whole document and reads its list with read_proxy_entries. Errors are
 * compared as fragments, so a case fixes the part it names and leaves the rest of the message
 * free. The cases share no state and can run in any order.
 */
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"

#include <gtest/gtest.h>

#include "skarn-lib/config/proxy/entry_test_util.h"

namespace skarn::config::proxy {
namespace {

using testing::read_entry;
using testing::read_error;

// The reader must know the kind before it can tell which other keys belong to the entry, so type
// as first key and type as last key have to give the same record.
TEST(ProxyEntry, TypeIsReadFirstWhereverItStands) {
  for (const char* text : {"{type: socks5, name: a, server: h, port: 1}",
                           "{name: a, server: h, port: 1, type: socks5}"}) {
    auto e = read_entry(text);
    // ASSERT leaves the test here on failure, because the checks below dereference the result and
    // a failed read has no record to look at.
    ASSERT_TRUE(e.ok()) << e.error().display();
    EXPECT_EQ(proxy_kind(*e), "socks5");
    EXPECT_EQ(proxy_name(*e), "a");
  }
}

TEST(ProxyEntry, ReadingFaults) {
  // Each pair is an entry and a fragment of its error. Some rows settle which fault wins: two
  // spellings of one key are a duplicate reported under one name, so alter-id with alterId names
  // `alter-id`. A totp list of six elements with 300 in second place reports the u8 range, not the
  // length, so elements are checked before the surplus is counted. Limits are probed one step
  // outside: 65536 for u16, 256 for u8, 2147483648 for i32.
  const std::pair<const char*, const char*> cases[] = {
      {"{type: Trojan, name: a}",
       "unknown variant `Trojan`, expected one of `direct`, `reject`, `ss`, `socks5`, `http`, "
       "`anytls`, `trojan`, `vmess`, `vless`, `wireguard`, `tuic`, `hysteria2`, `ssh`, "
       "`shadowquic`"},
      {"{name: a}", "missing field `type`"},
      {"[1, 2]", "invalid type: sequence"},
      {"{type: socks5, name: a, server: h, port: '443'}", "invalid type: string \"443\", expected u16"},
      {"{type: socks5, name: a, server: h, port: 65536}", "invalid value: integer `65536`, expected u16"},
      {"{type: socks5, name: a, server: h}", "missing field `port`"},
      {"{type: socks5, name: a, port: 1}", "missing field `server`"},
      {"{type: socks5, name: a, server: h, port: 1, connect-via: x, dialer-proxy: y}",
       "duplicate field `connect-via`"},
      {"{type: trojan, name: a, server: h, port: 1}", "missing field `password`"},
      // A boolean of ss, socks5 and http refuses null; trojan reads it as absent.
      {"{type: ss, name: a, server: h, port: 1, cipher: c, password: p, udp: null}",
       "invalid type: null, expected a boolean"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: u, alter-id: 0, alterId: 0}",
       "duplicate field `alter-id`"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: u, alter-id: 0, server-name: x, "
       "servername: y}",
       "duplicate field `server-name`"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: u}", "missing field `alter-id`"},
      {"{type: vmess, name: a, server: h, port: 1, uuid: u, alter-id: '1'}",
       "invalid type: string \"1\", expected u16"},
      {"{type: vless, name: a, server: h, port: 1, uuid: u, ws-opts: {max-early-data: 2147483648}}",
       "invalid value: integer `2147483648`, expected i32"},
      {"{type: vless, name: a, server: h, port: 1, uuid: u, ws-opts: {path: 5}}",
       "invalid type: integer `5`, expected a string"},
      {"{type: vless, name: a, server: h, port: 1, uuid: u, reality-opts: {public-key: k}}",
       "missing field `short-id`"},
      {"{type: hysteria2, name: a, server: h, port: 1, password: p}",
       "missing field `skip-cert-verify`"},
      {"{type: anytls, name: a, server: h, port: 1, password: p, idle-session-timeout: -1}",
       "invalid value: integer `-1`, expected u64"},
      {"{type: wireguard, name: a, server: h, port: 1, private-key: k, public-key: k, ip: "
       "1.2.3.4, reserved-bits: [1, 256]}",
       "invalid value: integer `256`, expected u8"},
      {"{type: wireguard, name: a, server: h, port: 1, private-key: k, public-key: k, ip: "
       "1.2.3.4, pre-shared-key: x, preshared-key: y}",
       "duplicate field `pre-shared-key`"},
      {"{type: ssh, name: a, server: h, port: 1, username: u, totp-opt: {common: {secret: s, "
       "step: 30, digits: 6, algorithm: SHA1}}}",
       "missing field `screw`"},
      {"{type: ssh, name: a, server: h, port: 1, username: u, totp-opt: {common: {secret: s, "
       "screw: 1, step: 30, digits: 6, algorithm: sha256}}}",
       "unknown variant `sha256`, expected one of `SHA1`, `SHA256`, `SHA512`"},
      {"{type: ssh, name: a, server: h, port: 1, username: u, totp-opt: {common: [s, 0, 30]}}",
       "invalid length 3, expected struct Totp with 5 elements"},
      {"{type: ssh, name: a, server: h, port: 1, username: u, totp-opt: {common: [s, 0, 30, 6, "
       "SHA1, x]}}",
       "invalid length 6, expected struct Totp with 5 elements"},
      {"{type: ssh, name: a, server: h, port: 1, username: u, totp-opt: {common: [s, 300, 30, 6, "
       "SHA1, x]}}",
       "invalid value: integer `300`, expected u8"},
      {"{type: ssh, name: a, server: h, port: 1, username: u, totp-opt: {totp: x}}",
       "unknown variant `totp`, expected `otp-auth` or `common`"},
      {"{type: ssh, name: a, server: h, port: 1}", "missing field `username`"},
      {"{type: shadowquic, name: a, server: h, port: 1, password: p, username: u, server-name: "
       "s, congestion-control: brutal}",
       "invalid type: unit variant"},
      {"{type: shadowquic, name: a, server: h, port: 1, password: p, username: u, server-name: "
       "s, congestion-control: reno}",
       "unknown variant `reno`, expected one of `bbr`, `cubic`, `new-reno`, `brutal`, `bbr3`"},
      {"{type: shadowquic, name: a, server: h, port: 1, password: p, username: u, server-name: "
       "s, congestion-control: {brutal: {speed: 1}}}",
       "unknown field `speed`, expected one of `bandwidth`, `min-window`, `cwnd-gain`"},
      {"{type: tuic, name: a, server: h, port: 1, uuid: nope, password: p}",
       "UUID parsing failed: invalid UUID length"},
  };
  for (const auto& [text, fragment] : cases) {
    std::string error = read_error(text);
    // The fragment may stand anywhere in the message; the entry's text is printed on failure,
    // since the loop gives no other hint which row broke.
    EXPECT_NE(error.find(fragment), std::string::npos) << text << "\n  got: " << error;
  }
}

// A type error normally quotes the value it met, as in "integer `5`" above. Under a key that holds
// a credential, the message has to name the type alone, or a mistyped password would show up
// wherever the error is printed.
TEST(ProxyEntry, CredentialsOfTheWrongKindAreNotQuoted) {
  const char* cases[] = {
      "{type: trojan, name: a, server: h, port: 1, password: 987654321}",
      "{type: socks5, name: a, server: h, port: 1, password: 987654321}",
      "{type: vmess, name: a, server: h, port: 1, uuid: 987654321, alter-id: 0}",
      "{type: tuic, name: a, server: h, port: 1, uuid: 987654321, password: p}",
      "{type: wireguard, name: a, server: h, port: 1, private-key: 987654321, public-key: k, ip: x}",
      "{type: ssh, name: a, server: h, port: 1, username: u, totp-opt: {otp-auth: 987654321}}",
  };
  for (const char* text : cases) {
    std::string error = read_error(text);
    // The comma directly after "integer" matters: the quoting form would have the value in that
    // place.
    EXPECT_NE(error.find("invalid type: integer, expected"), std::string::npos) << error;
    // Covers the rest of the message too, in case the digits are repeated outside the type phrase.
    EXPECT_EQ(error.find("987654321"), std::string::npos) << error;
  }
}

TEST(ProxyEntry, SharedFieldsAndIgnoredKeys) {
  // One entry checks three rules: dialer-proxy fills connect_via, port 0 is within range and
  // accepted, and tfo, for which the HTTP record has no field, does not fail the read.
  auto via = read_entry("{type: http, name: a, server: h, port: 0, dialer-proxy: hop, tfo: true}");
  ASSERT_TRUE(via.ok()) << via.error().display();
  const auto& http = std::get<OutboundHttp>(*via);
  EXPECT_EQ(http.common.connect_via, "hop");
  EXPECT_EQ(http.common.port, 0);
  // An explicit null for an optional field reads the same as leaving the key out.
  auto null_via = read_entry("{type: http, name: a, server: h, port: 1, connect-via: null}");
  ASSERT_TRUE(null_via.ok());
  EXPECT_FALSE(std::get<OutboundHttp>(*null_via).common.connect_via.has_value());
  // The direct record has nothing but a name, so the other keys are never checked against a type;
  // udp: 3 would otherwise be a fault.
  auto direct = read_entry("{type: direct, name: d, server: x, udp: 3}");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(std::get<OutboundDirect>(*direct).name, "d");
  // The counterpart of the ss row in ReadingFaults: here udp is an optional boolean, so null
  // leaves it empty instead of failing.
  auto trojan = read_entry("{type: trojan, name: t, server: h, port: 1, password: p, udp: null}");
  ASSERT_TRUE(trojan.ok());
  EXPECT_FALSE(std::get<OutboundTrojan>(*trojan).udp.has_value());
}

TEST(ProxyEntry, MergeKeysInAListElement) {
  auto doc = yaml::parse_document(
      "base: &b {type: socks5, server: h, port: 1}\n"
      "proxies:\n  - <<: *b\n    name: merged\n");
  ASSERT_TRUE(doc.ok());
  // Merging is a step of its own on the parsed tree and has to come before the read: type, server
  // and port of the element stand only in the anchored mapping.
  ASSERT_TRUE(yaml::apply_merge_keys(*doc).ok());
  auto entries = read_proxy_entries(*doc->find("proxies"), yaml::Path().key("proxies"));
  ASSERT_TRUE(entries.ok()) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(proxy_name((*entries)[0]), "merged");
}

TEST(ProxyEntry, ShadowQuicCongestionForms) {
  using namespace skarn::proxy::shadowquic;
  // Left open on purpose: the text ends right after the last key, so each case appends its value
  // and the closing brace.
  const std::string base =
      "{type: shadowquic, name: a, server: h, port: 1, password: p, username: u, server-name: s, "
      "congestion-control: ";
  // Reads one congestion-control value. A failed read is recorded by EXPECT and comes back as
  // nullopt, so the caller decides whether to go on.
  auto cc = [&](const std::string& value) {
    auto e = read_entry(base + value + "}");
    EXPECT_TRUE(e.ok()) << value << ": " << e.error().display();
    return e.ok() ? std::get<OutboundShadowQuic>(*e).congestion_control : std::nullopt;
  };
  EXPECT_TRUE(std::holds_alternative<Bbr3>(*cc("bbr3")));
  // An integer selects the algorithm by its zero-based place in the list bbr, cubic, new-reno,
  // brutal, bbr3, so 2 is new-reno.
  EXPECT_TRUE(std::holds_alternative<NewReno>(*cc("2")));
  EXPECT_EQ(std::get<BrutalSettings>(*cc("{brutal: {}}")), BrutalSettings{});
  // The settings may also be a list, filled in field order. Two elements set bandwidth and
  // min_window; cwnd_gain keeps its default of 1.1.
  BrutalSettings seq = std::get<BrutalSettings>(*cc("{brutal: ['30M', 100]}"));
  EXPECT_EQ(seq.bandwidth, 31457280u);
  EXPECT_EQ(seq.min_window, 100u);
  EXPECT_EQ(seq.cwnd_gain, 1.1);

  // Suffixes are powers of 1024: '30M' is 30 * 1024 * 1024 = 31457280 and '1.5G' is 1.5 *
  // 1073741824 = 1610612736. A string without suffix is taken as is, exponent included, and a
  // plain 2.5 is rounded up to 3.
  const std::pair<const char*, uint64_t> bandwidths[] = {
      {"'30M'", 31457280}, {"'30 M'", 31457280}, {"'30'", 30}, {"'1e3'", 1000},
      {"'1.5G'", 1610612736}, {"2.5", 3}, {"7", 7}};
  for (const auto& [value, want] : bandwidths) {
    auto settings = cc(std::string("{brutal: {bandwidth: ") + value + "}}");
    ASSERT_TRUE(settings.has_value()) << value;
    EXPECT_EQ(std::get<BrutalSettings>(*settings).bandwidth, want) << value;
  }
  // Strings are quoted back in the error, while the bare number -1 gets the message without a
  // value. '99999999999G' is a valid number that fails only after scaling, at about 1.07e20
  // against a uint64 limit of about 1.8e19.
  const std::pair<const char*, const char*> faults[] = {
      {"'30Mbps'", "invalid bandwidth suffix: 30Mbps"},
      {"'-5'", "bandwidth must be non-negative: -5"},
      {"''", "empty bandwidth string"},
      {"-1", "bandwidth must be non-negative"},
      {"'x5'", "invalid bandwidth number: x5"},
      {"'99999999999G'", "bandwidth value overflow: 99999999999G"},
      {"true", "expected an integer bps value or a string like \"30M\" or \"1.5G\""},
  };
  for (const auto& [value, fragment] : faults) {
    // Three braces close the settings, the congestion-control mapping and the entry itself, which
    // cc() would otherwise have closed.
    std::string error = read_error(base + "{brutal: {bandwidth: " + value + "}}}");
    EXPECT_NE(error.find(fragment), std::string::npos) << value << "\n  got: " << error;
  }
}

}  // namespace
}  // namespace skarn::config::proxy

/*
 * Checks nameserver conversion, the system interface lookup and the DNS listen address parser. The
 * nameserver cases run against FakeInterfaces, so their results do not depend on the machine; the
 * system lookup case uses the real interfaces and skips itself where "lo" does not exist. Expected
 * error texts are compared in full, so a change of wording in the parsers shows up here. A
 * pseudo-random case with a fixed seed covers odd combinations of URL pieces.
 */
#include "skarn-lib/config/dns/nameserver.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/dns/dns_listen_addr.h"
#include "skarn-lib/config/dns/fake_interfaces.h"
#include "skarn-lib/config/dns/nameserver_url.h"

namespace skarn::config {
namespace {

using testing::FakeInterfaces;

// The default FakeInterfaces is a temporary that lives until the end of the calling expression.
// That is long enough, because the returned servers hold their own copies of the interface data.
Result<std::vector<NameServer>> parse(std::vector<std::string> texts,
                                      const InterfaceLookup& interfaces = FakeInterfaces()) {
  return parse_nameservers(texts, interfaces);
}

// Expects exactly one server. On failure it returns a default NameServer, so the caller's
// comparisons fail with a message instead of reading an empty result.
NameServer parse_one(const std::string& text) {
  auto r = parse({text});
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  if (!r.ok() || r->size() != 1) return {};
  return r->front();
}

TEST(Nameservers, SchemesHostsAndPorts) {
  struct Case {
    const char* text;
    NameServerProtocol protocol;
    const char* host;
    bool host_is_ip;
    uint16_t port;
  };
  // The rows cover default and explicit ports, letter case in schemes, and hosts that stay names.
  // A fragment other than "h3" leaves the protocol at DoH, and an explicit port such as 8443
  // survives the switch to HTTP/3.
  const Case cases[] = {
      {"8.8.8.8", NameServerProtocol::Udp, "8.8.8.8", true, 53},
      {"tcp://8.8.8.8", NameServerProtocol::Tcp, "8.8.8.8", true, 53},
      {"tls://1.1.1.1", NameServerProtocol::DoT, "1.1.1.1", true, 853},
      {"https://1.1.1.1/dns-query", NameServerProtocol::DoH, "1.1.1.1", true, 443},
      {"https://dns.google:8443/dns-query#frag", NameServerProtocol::DoH, "dns.google", false, 8443},
      {"udp://1.1.1.1:5353", NameServerProtocol::Udp, "1.1.1.1", true, 5353},
      {"dhcp://en0", NameServerProtocol::Dhcp, "en0", false, 0},
      {"2001:db8::1", NameServerProtocol::Udp, "2001:db8::1", true, 53},
      {"[2001:db8::1]:5353", NameServerProtocol::Udp, "2001:db8::1", true, 5353},
      {"UDP://1.1.1.1", NameServerProtocol::Udp, "1.1.1.1", true, 53},
      {"dns.example", NameServerProtocol::Udp, "dns.example", false, 53},
      // Only the special scheme reads the short IPv4 forms; IDNA folds case.
      {"https://0x7f.1/q", NameServerProtocol::DoH, "127.0.0.1", true, 443},
      {"tcp://0x7f.1", NameServerProtocol::Tcp, "0x7f.1", false, 53},
      {"https://DNS.Example", NameServerProtocol::DoH, "dns.example", false, 443},
      {"https://bücher.example", NameServerProtocol::DoH, "xn--bcher-kva.example", false, 443},
      {"tls://user:pw@1.0.0.1:853/path", NameServerProtocol::DoT, "1.0.0.1", true, 853},
      // HTTP/3: its own scheme, or the fragment of an https one.
      {"h3://1.1.1.1", NameServerProtocol::DoH3, "1.1.1.1", true, 443},
      {"h3://dns.example:8443/dns-query", NameServerProtocol::DoH3, "dns.example", false, 8443},
      {"https://dns.example/dns-query#h3", NameServerProtocol::DoH3, "dns.example", false, 443},
      {"https://1.1.1.1:8443#h3", NameServerProtocol::DoH3, "1.1.1.1", true, 8443},
  };
  for (const auto& c : cases) {
    auto ns = parse_one(c.text);
    EXPECT_EQ(ns.protocol, c.protocol) << c.text;
    EXPECT_EQ(ns.host_text(), c.host) << c.text;
    EXPECT_EQ(ns.host_is_ip(), c.host_is_ip) << c.text;
    EXPECT_EQ(ns.port, c.port) << c.text;
    // None of the texts has a query, so neither option may be set.
    EXPECT_FALSE(ns.interface) << c.text;
    EXPECT_FALSE(ns.proxy) << c.text;
  }
}

TEST(Nameservers, QueryOptions) {
  // The proxy comes before the interface here, which shows that the two options are picked up
  // independently of their order.
  auto both = parse_one("tls://1.1.1.1?proxy=Relay&interface=en0");
  EXPECT_EQ(both.proxy, "Relay");
  ASSERT_TRUE(both.interface);
  EXPECT_EQ(both.interface->name, "en0");
  EXPECT_EQ(both.interface->index, 4u);

  EXPECT_EQ(parse_one("udp://1.1.1.1?Relay").proxy, "Relay");
  // A piece with '=' and an unknown key is neither an interface nor a bare proxy name.
  auto neither = parse_one("udp://1.1.1.1?a=b");
  EXPECT_FALSE(neither.proxy);
  EXPECT_FALSE(neither.interface);
  // The first "proxy=" or bare piece wins, whichever comes first.
  EXPECT_EQ(parse_one("udp://1.1.1.1?a=b&First&proxy=Second").proxy, "First");
  // The reverse order of the line above: the explicit piece comes first and the bare one is
  // ignored.
  EXPECT_EQ(parse_one("udp://1.1.1.1?proxy=Second&First").proxy, "Second");
  EXPECT_FALSE(parse_one("udp://1.1.1.1?").proxy);

  FakeInterfaces with_outbound;
  // The fake has no outbound interface by default, so "auto" would fail without this. The name
  // differs from "en0" to show that the answer comes from outbound_interface() and not from a
  // lookup by name.
  with_outbound.outbound.emplace();
  with_outbound.outbound->name = "eth9";
  auto r = parse({"udp://1.1.1.1?interface=auto"}, with_outbound);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->front().interface->name, "eth9");
}

TEST(Nameservers, ErrorsNameTheRewrittenTextAndPosition) {
  struct Case {
    std::vector<std::string> texts;
    const char* display;
  };
  // In the second row the bad text is reported as [2], since the skipped "system" entry keeps its
  // position. The "auto" error carries the word itself instead of an index.
  const Case cases[] = {
      {{"1.2.3.4:53"}, "invalid config: invalid dns server: udp://[1.2.3.4:53]"},
      {{"8.8.8.8", "system", "quic://1.1.1.1"}, "invalid config: DNS nameserver [2] unsupported scheme: quic"},
      {{"udp://1.1.1.1?interface=auto"}, "invalid config: DNS nameserver [auto] no outbound interface found"},
      {{"8.8.8.8", "udp://1.1.1.1?interface=wlan7"}, "invalid config: DNS nameserver [1] invalid interface: wlan7"},
      {{"udp://"}, "invalid config: invalid dns server: no host found in udp://"},
      {{"udp://?Relay"}, "invalid config: invalid dns server: no host found in udp://?Relay"},
      // No "://" and a ':' that is not bracketed: taken for a bare IPv6 address.
      {{"udp:1.1.1.1"}, "invalid config: invalid dns server: udp://[udp:1.1.1.1]"},
      {{"https://"}, "invalid config: invalid dns server: https://"},
      {{"udp://1.1.1.1:99999"}, "invalid config: invalid dns server: udp://1.1.1.1:99999"},
      {{"udp://1.1.1.1:5x"}, "invalid config: invalid dns server: udp://1.1.1.1:5x"},
      {{"udp://:53"}, "invalid config: invalid dns server: udp://:53"},
      {{"1dp://1.1.1.1"}, "invalid config: invalid dns server: 1dp://1.1.1.1"},
      {{"udp://a b"}, "invalid config: invalid dns server: udp://a b"},
      {{"https://300.1.1.1"}, "invalid config: invalid dns server: https://300.1.1.1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.texts);
    // Stops at the first text that is wrongly accepted, because reading the error of a successful
    // result would make no sense.
    ASSERT_FALSE(r.ok()) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(Nameservers, SystemIsSkippedWithAWarning) {
  // Must exist before the parse, or the warnings would not be captured.
  log::ScopedCapture cap;
  auto r = parse({"system", "1.1.1.1", "system"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().host_text(), "1.1.1.1");
  int warnings = 0;
  for (const auto& line : cap.sink().lines()) {
    // Other log lines may be captured too, so message and level are both matched before counting.
    if (line.message == "'system' is not supported as dns nameserver, skipping" &&
        line.level == log::Level::Warn)
      ++warnings;
  }
  // One warning for each "system" entry, not one for the whole list.
  EXPECT_EQ(warnings, 2);
}

// Property check: whatever the text, the parser must return, and a server it accepts must have a
// non-empty host. Rejected texts are fine, so errors are not looked at.
TEST(Nameservers, ArbitraryTextGivesServersOrAnError) {
  // Fragments with syntactic meaning are mixed with plain hosts, an out-of-range port, a non-ASCII
  // letter and a byte that is not valid UTF-8, so that random joins often come close to real URLs.
  const std::string_view pieces[] = {"udp", "https", "tls", "://", ":", "[", "]", "::1", "1.1.1.1", "0x7f",
                                     ".", "@", "?", "&", "#", "%", "proxy=", "interface=", "/", "\\", "5353",
                                     "99999", "b\xc3\xbc", "\xff", " ", "\t"};
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  uint32_t state = 777;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat with a short period, so they are dropped before the
    // remainder is taken.
    return state >> 8;
  };
  FakeInterfaces interfaces;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int n = static_cast<int>(next() % 9);
    for (int k = 0; k < n; ++k) text += pieces[next() % std::size(pieces)];
    auto r = parse_nameservers({text}, interfaces);
    if (r.ok()) {
      for (const auto& ns : *r) EXPECT_FALSE(ns.host_text().empty()) << text;
    }
  }
}

TEST(SystemInterfaceLookup, FindsLoopbackByName) {
  const auto& lookup = system_interface_lookup();
  auto lo = lookup.find_interface("lo");
  if (!lo) GTEST_SKIP() << "no interface named lo on this machine";
  EXPECT_EQ(lo->name, "lo");
  EXPECT_NE(lo->index, 0u);
  // This name is short enough to reach the system call and fail there, while the empty name below
  // is refused before it.
  EXPECT_FALSE(lookup.find_interface("no-such-if0"));
  EXPECT_FALSE(lookup.find_interface(""));
  // Whatever the machine has, an answer names a real interface.
  if (auto outbound = lookup.outbound_interface()) {
    // A machine without a usable IPv4 interface gives no answer, so the checks depend on having
    // one. Index 0 means unknown and must not be returned.
    EXPECT_NE(outbound->index, 0u);
    EXPECT_TRUE(lookup.find_interface(outbound->name));
  }
}

TEST(DnsListenAddr, Forms) {
  auto colon = parse_dns_listen_addr(":53");
  ASSERT_TRUE(colon.ok());
  EXPECT_EQ(colon->to_string(), "0.0.0.0:53");
  EXPECT_EQ(parse_dns_listen_addr("127.0.0.1:5353")->to_string(), "127.0.0.1:5353");
  EXPECT_EQ(parse_dns_listen_addr("[::1]:53")->to_string(), "[::1]:53");
  // Each text fails at a different point: a host name, a missing port, IPv6 without brackets, a
  // port that has five digits but exceeds 65535, no colon at all, and nothing after the closing
  // bracket.
  for (const char* bad : {"localhost:53", "127.0.0.1", "::1:53", "127.0.0.1:70000", "", "[::1]"}) {
    auto r = parse_dns_listen_addr(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The error quotes the text as it was given.
    EXPECT_EQ(r.error().display(), fmt::format("invalid config: invalid dns listen address: {}", bad));
  }
}

}  // namespace
}  // namespace skarn::config

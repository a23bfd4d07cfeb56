/*
 * Pins the exact text and JSON a session produces: log line, debug line, process name, metadata
 * object and its serialised form. A shared helper supplies one Tun session to example.org:443, and
 * the tests that use it change only the fields they need. The two metadata routes are tied
 * together by parsing the text and comparing it with the object. The last test covers the
 * process's resident memory.
 */
#include "skarn-lib/session/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/session/connection_metadata.h"
#include "skarn-lib/session/process_memory.h"

namespace skarn::session {
namespace {

Session tcp_session() {
  Session s;
  s.network = Network::Tcp;
  s.kind = Type::Tun;
  s.source = *SocketAddr::parse("10.0.0.2:51000");
  s.destination = *SocksAddr::domain("example.org", 443);
  return s;
}

TEST(SessionTest, LogAndDebugForms) {
  Session s = tcp_session();
  EXPECT_EQ(s.to_string(), "[TCP] 10.0.0.2:51000 -> example.org:443");
  s.resolved_ip = boost::asio::ip::make_address("203.0.113.7");
  EXPECT_EQ(fmt::format("{}", s), "[TCP] 10.0.0.2:51000 -> example.org:443[203.0.113.7]");
  EXPECT_EQ(s.debug_string(),
            "Session { network: Tcp, source: 10.0.0.2:51000, destination: Domain(\"example.org\", "
            "443), packet_mark: None, iface: None, country: None, asn: None, source_app: None }");
}

TEST(SessionTest, LogFormOfEachAddressShape) {
  struct Case {
    std::string source, destination, resolved, log_form;
  };
  const Case cases[] = {
      {"255.255.255.255:65535", "0.0.0.0:0", "", "[UDP] 255.255.255.255:65535 -> 0.0.0.0:0"},
      {"10.0.0.2:7", "198.18.0.7:53", "198.18.0.7", "[UDP] 10.0.0.2:7 -> 198.18.0.7:53[198.18.0.7]"},
      {"[fe80::1%3]:5", "example.org:443", "2001:db8::1", "[UDP] [fe80::1%3]:5 -> example.org:443[2001:db8::1]"},
      {"[::ffff:10.0.0.2]:9", "[2001:db8::2]:80", "", "[UDP] [::ffff:10.0.0.2]:9 -> [2001:db8::2]:80"},
  };
  for (const auto& c : cases) {
    Session s;
    s.network = Network::Udp;
    s.source = *SocketAddr::parse(c.source);
    s.destination = *SocksAddr::from_str(c.destination);
    // An empty string leaves resolved_ip unset, so such a row expects no bracketed suffix.
    if (!c.resolved.empty()) s.resolved_ip = boost::asio::ip::make_address(c.resolved);
    EXPECT_EQ(s.to_string(), c.log_form) << c.source;
  }
}

TEST(SessionTest, ProcessName) {
  Session s;
  EXPECT_FALSE(s.process_name());
  s.source_app = SourceApp{std::nullopt, "/Applications/Foo.app/Contents/MacOS/Foo"};
  EXPECT_EQ(s.process_name(), "Foo");
  // Nothing follows the trailing slash, which counts as no name; the next path has no slash and is
  // taken whole.
  s.source_app->executable_path = "/usr/bin/";
  EXPECT_FALSE(s.process_name());
  s.source_app->executable_path = "curl";
  EXPECT_EQ(s.process_name(), "curl");
  s.source_app->executable_path.reset();
  EXPECT_FALSE(s.process_name());
}

TEST(SessionTest, MetadataKeys) {
  Session s = tcp_session();
  s.network = Network::Udp;
  nlohmann::json m = connection_metadata(s);
  EXPECT_EQ(m["network"], "Udp");
  EXPECT_EQ(m["type"], "Tun");
  EXPECT_EQ(m["sourceIP"], "10.0.0.2");
  EXPECT_EQ(m["sourcePort"], 51000);
  EXPECT_EQ(m["destinationIP"], "");
  EXPECT_EQ(m["destinationPort"], 443);
  EXPECT_EQ(m["host"], "example.org");
  EXPECT_TRUE(m["asn"].is_null());
  EXPECT_TRUE(m["country"].is_null());
  EXPECT_TRUE(m["traffic_stats"].is_null());
  // contains() is needed here because operator[] on a non-const json object would insert a null
  // under a missing key.
  EXPECT_FALSE(m.contains("inboundUser"));
  EXPECT_FALSE(m.contains("processPath"));
  EXPECT_FALSE(m.contains("process"));

  s.resolved_ip = boost::asio::ip::make_address("203.0.113.7");
  s.asn = "AS64500";
  s.inbound_user = "alice";
  s.source_app = SourceApp{"com.example.app", "/opt/app/bin/app"};
  s.traffic_stats = TrafficStats{10, 20, std::chrono::milliseconds(1500), 1.5, 2.5, 0.5, true};
  m = connection_metadata(s);
  // The ASN is appended to the address in parentheses as well as given under its own key.
  EXPECT_EQ(m["destinationIP"], "203.0.113.7(AS64500)");
  EXPECT_EQ(m["asn"], "AS64500");
  EXPECT_EQ(m["inboundUser"], "alice");
  EXPECT_EQ(m["processPath"], "/opt/app/bin/app");
  EXPECT_EQ(m["process"], "app");
  // 1500 ms splits into 1 whole second and a remainder of 500,000,000 ns.
  EXPECT_EQ(m["traffic_stats"]["connection_duration"]["secs"], 1);
  EXPECT_EQ(m["traffic_stats"]["connection_duration"]["nanos"], 500000000);
  EXPECT_EQ(m["traffic_stats"]["is_bidirectional"], true);
}

// The text the connections view writes: keys in byte order, texts escaped,
// bytes that are not UTF-8 replaced.
TEST(SessionTest, MetadataTextIsOrderedEscapedJson) {
  Session s = tcp_session();
  // The explicit length 9 counts a, l, the quote, i, c, e, the backslash, the newline and the lone
  // byte 0xff, which is not valid UTF-8.
  s.inbound_user = std::string("al\"ice\\\n\xff", 9);
  s.country = "NL";
  s.source_app = SourceApp{"com.example.app", "/opt/a b/app"};
  std::string text;
  append_connection_metadata(text, s);
  EXPECT_EQ(text,
            "{\"asn\":null,\"country\":\"NL\",\"destinationIP\":\"\",\"destinationPort\":443,"
            "\"host\":\"example.org\",\"inboundUser\":\"al\\\"ice\\\\\\n\xef\xbf\xbd\",\"network\":\"Tcp\","
            "\"process\":\"app\",\"processPath\":\"/opt/a b/app\",\"sourceIP\":\"10.0.0.2\",\"sourcePort\":51000,"
            "\"traffic_stats\":null,\"type\":\"Tun\"}");
  // Parsing the text yields U+FFFD where 0xff was, so equality needs the object form to hold the
  // replacement character too.
  EXPECT_EQ(nlohmann::json::parse(text), connection_metadata(s));
}

// Asked again and again (a dashboard polls): each answer is read anew.
TEST(SessionTest, ResidentMemoryIsReportedAtEveryCall) {
  // The calls share one kept descriptor, so this also covers reading from offset 0 again after the
  // first read.
  for (int i = 0; i < 3; ++i) EXPECT_GT(process_resident_memory(), 0u) << "call " << i;
}

}  // namespace
}  // namespace skarn::session

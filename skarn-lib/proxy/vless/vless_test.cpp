/*
 * Checks the VLESS client at two levels. The wire tests need no peer: they script the server's
 * bytes through MemoryStream, drive VlessStream, VlessDatagram or the bare encode and decode
 * functions, and compare the result as hex. The outbound tests create a VlessHandler and carry
 * HTTP and DNS through local v2ray, nginx and dnsmasq processes, skipping themselves when a
 * program they need is not installed. Asynchronous calls are run to completion with sync_wait, so
 * each step has finished before the next line looks at its effect.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/common/encoding/uuid.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/utils/hex.h"
#include "skarn-lib/proxy/socks/memory_stream.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/outbound_face.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/testing/tls_accepting_any.h"
#include "skarn-lib/proxy/testing/v2ray_peer.h"
#include "skarn-lib/proxy/vless/vless_datagram.h"
#include "skarn-lib/proxy/vless/vless_outbound.h"
#include "skarn-lib/proxy/vless/vless_stream.h"

namespace skarn::proxy::vless {
namespace {

namespace t = proxy::testing;
using Bytes = std::vector<std::uint8_t>;
using session::SocksAddr;
using socks::testing::MemoryStream;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Reads two digits at a time, so "6869" gives 0x68, 0x69. An empty string gives no bytes, which
// the tests use for a server that says nothing, and a lone last digit is dropped.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::array<std::uint8_t, 16> user_id() { return encoding::Uuid::parse(kUser)->bytes(); }
// The same sixteen bytes as kUser with the dashes taken out; the two constants have to change
// together, or each expected request stops matching.
const std::string kIdHex = "b831381d63244d53ad4f8cda48b30811";

TEST(VlessWire, Requests) {
  const auto a80 = *SocksAddr::domain("a", 80);
  const auto dns = *SocksAddr::from_str("1.1.1.1:53");
  // The leading 12 is the length of the addons, 18 in decimal: tag 0a, string length 10 (16) and
  // the sixteen characters of the flow name.
  const std::string vision_addons = "12" "0a10" + utils::encode_hex(std::span(reinterpret_cast<const std::uint8_t*>("xtls-rprx-vision"), 16));
  // The first row reads: version 00, the id, 00 for no addons, command 01, port 0050 (80), type 02
  // for a domain, name length 01 and 61 for "a". The last row stops after command 03, since the
  // multiplexed command carries no destination in this header.
  const struct {
    bool udp;
    std::optional<std::string> flow;
    SocksAddr to;
    std::string want;
  } cases[] = {
      {false, std::nullopt, a80, "00" + kIdHex + "00" "01" "0050020161"},
      {true, std::nullopt, dns, "00" + kIdHex + "00" "02" "003501" "01010101"},
      {false, "xtls-rprx-vision", a80, "00" + kIdHex + vision_addons + "01" "0050020161"},
      {true, "xtls-rprx-vision", dns, "00" + kIdHex + vision_addons + "03"},
  };
  for (const auto& c : cases) {
    // The command comes from command_for instead of the table, so a row also pins that choice: UDP
    // turns from 02 into 03 once the flow is set.
    EXPECT_EQ(utils::encode_hex(encode_vless_request(user_id(), c.flow, command_for(c.udp, c.flow), c.to)), c.want);
  }

  // The request leaves with the first write, in one buffer; then a clean
  // response header is taken off the front of what the server sends.
  boost::asio::io_context ioc;
  // The scripted reply is version 00 and addons length 00, followed by the payload "hi".
  auto inner = std::make_unique<MemoryStream>(unhex("0000" "6869"));
  // Taken before the move: the stream owns the MemoryStream from then on, and this pointer is how
  // the test still reaches what was written. It is valid only while `stream` lives.
  auto* raw = inner.get();
  // The udp443 variant is the same flow.
  VlessStream stream(std::move(inner), user_id(), a80, "xtls-rprx-vision-udp443", VlessCommand::Tcp);
  EXPECT_TRUE(raw->written.empty());
  const std::string get = "GET";
  auto w = runtime::sync_wait(ioc, stream.write_some(asio::buffer(get)));
  // The count covers the caller's three bytes and leaves out the header sent along with them.
  // Counting the header would make a write loop step past the end of its own buffer.
  EXPECT_EQ(w.n, 3u);
  // The addons hold the plain vision name although the stream was built with the longer one, and
  // 474554 ("GET") follows the header with nothing in between.
  EXPECT_EQ(utils::encode_hex(raw->written), "00" + kIdHex + vision_addons + "01" "0050020161" "474554");
  char buf[8];
  auto r = runtime::sync_wait(ioc, stream.read_some(asio::buffer(buf)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, r.n), "hi");
}

// Each row breaks the response header at a different point: a version other than 0, five addon
// bytes announced but three delivered, an end after the version byte, and an end before any byte.
// Each has to surface as an error from the first read.
TEST(VlessWire, HostileResponses) {
  const struct {
    const char* response;
    std::string want;
  } cases[] = {
      {"0100", "invalid VLESS response version: 1"},
      {"0005aabbcc", "VLESS response ended in additional info"},
      {"00", "VLESS response ended before its header"},
      {"", "VLESS response ended before its header"},
  };
  // The stream remembers whether the response header was consumed, so each row gets a new one.
  for (const auto& c : cases) {
    boost::asio::io_context ioc;
    VlessStream stream(std::make_unique<MemoryStream>(unhex(c.response)), user_id(), *SocksAddr::domain("a", 80),
                       std::nullopt, VlessCommand::Tcp);
    // Sends the request first, as a real caller would; the outcome under test is that of the read
    // below.
    runtime::sync_wait(ioc, stream.write_some(asio::buffer("x", 1)));
    char buf[8];
    auto r = runtime::sync_wait(ioc, stream.read_some(asio::buffer(buf)));
    EXPECT_EQ(r.ec.message(), c.want) << c.response;
  }
}

TEST(VlessWire, UdpEncoding) {
  const auto dns = *SocksAddr::from_str("1.1.1.1:53");
  Bytes out;
  const Bytes abc{'a', 'b', 'c'};
  // Plain framing is a two-byte length and the payload. The destination is not in the packet, as
  // the request header has already named it.
  encode_vless_udp(abc, dns, false, true, out);
  EXPECT_EQ(utils::encode_hex(out), "0003616263");
  const Bytes five{1, 2, 3, 4, 5};
  out.clear();
  // The first XUDP frame has 0x14 (20) bytes of metadata: session id 2, status 1, option 1,
  // network 1, port 2, address type 1, IPv4 address 4, and 8 zero bytes. The payload length 0005
  // comes after the metadata and is not counted in it.
  encode_vless_udp(five, dns, true, true, out);
  EXPECT_EQ(utils::encode_hex(out), "0014" "0000" "01" "01" "02" "0035" "01" "01010101" "0000000000000000" "0005" "0102030405");
  out.clear();
  // A later frame has status 02 and drops the eight trailing bytes, so the metadata shrinks from
  // 20 to 12 (000c). The address is still repeated.
  encode_vless_udp(five, dns, true, false, out);
  EXPECT_EQ(utils::encode_hex(out), "000c" "0000" "02" "01" "02" "0035" "01" "01010101" "0005" "0102030405");
}

// The decoder has three outcomes: an error, a frame with the number of bytes it used, or zero
// consumed without an error, which tells the caller to keep the bytes and read more. Bad lengths
// are refused from the length field alone: 2001 (8193) fails before any payload has arrived.
TEST(VlessWire, UdpDecoding) {
  const struct {
    bool xudp;
    const char* in;
    std::size_t consumed;  // 0: needs more
    std::string payload;   // hex
    std::string source;    // empty: the session's destination
    // Set by status 03 alone among these rows. Status 04 also consumes its six bytes and yields no
    // payload, but the session goes on.
    bool end;
    std::string error;
  } cases[] = {
      {false, "0003616263", 5, "616263", "", false, ""},
      {false, "0000", 2, "", "", false, ""},
      {false, "000361", 0, "", "", false, ""},
      {false, "2001", 0, "", "", false, "VLESS UDP packet too large: 8193"},
      {true, "0003000001", 0, "", "", false, "invalid XUDP metadata length: 3"},
      {true, "0201", 0, "", "", false, "invalid XUDP metadata length: 513"},
      {true, "000c0000020102003501010101010005aabbccddee", 21, "aabbccddee", "1.1.1.1:53", false, ""},
      // A keep frame without an address: the session's destination.
      {true, "0004000002010003aabbcc", 11, "aabbcc", "", false, ""},
      {true, "000400000300", 6, "", "", true, ""},
      {true, "000400000400", 6, "", "", false, ""},
      {true, "000400070201", 0, "", "", false, "unexpected XUDP session id: 7"},
      {true, "000400000901", 0, "", "", false, "unknown XUDP status: 9"},
      {true, "000400000101", 0, "", "", false, "XUDP frame did not carry a UDP network marker"},
      {true, "0007000001010200350101", 0, "", "", false, "truncated XUDP address"},
      {true, "000800000101020035090000", 0, "", "", false, "unknown XUDP address type: 9"},
      {true, "000a00000101020035020180", 0, "", "", false, "invalid XUDP domain"},
      {true, "000c000002010200350101010101", 0, "", "", false, ""},
      {true, "000c0000020102003501010101012001", 0, "", "", false, "XUDP packet too large: 8193"},
      {true, "00180000020102003503" "00000000000000000000000000000001" "000161",
       29, "61", "[::1]:53", false, ""},
  };
  for (const auto& c : cases) {
    const Bytes in = unhex(c.in);
    auto [ec, d] = decode_vless_udp(in, c.xudp);
    // On an error only the message is compared; the other columns of such a row are fillers.
    if (!c.error.empty()) {
      EXPECT_EQ(ec.message(), c.error) << c.in;
      continue;
    }
    ASSERT_FALSE(ec) << c.in << ": " << ec.message();
    EXPECT_EQ(d.consumed, c.consumed) << c.in;
    EXPECT_EQ(utils::encode_hex(d.payload), c.payload) << c.in;
    EXPECT_EQ(d.source ? d.source->to_string() : "", c.source) << c.in;
    EXPECT_EQ(d.end, c.end) << c.in;
  }

  // Refused before anything is written.
  boost::asio::io_context ioc;
  auto inner = std::make_unique<MemoryStream>(Bytes{});
  auto* raw = inner.get();
  VlessDatagram datagram(std::move(inner), *SocksAddr::from_str("1.1.1.1:53"), true);
  Bytes big(9000);
  auto r = runtime::sync_wait(ioc, datagram.send_to(asio::buffer(big), *SocksAddr::from_str("1.1.1.1:53")));
  EXPECT_EQ(r.ec.message(), "packet too large: 9000 > 8192");
  // An empty payload succeeds and produces no frame, not even one of length zero; the check on
  // `written` below covers this send as well as the refused one.
  auto empty = runtime::sync_wait(ioc, datagram.send_to(asio::const_buffer(), *SocksAddr::from_str("1.1.1.1:53")));
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(raw->written.empty());
}

transport::TlsOptions tls_options(std::vector<std::string> alpn) {
  return t::tls_accepting_any("v2ray.skarn.test", std::move(alpn));
}

// A list of JSON members without the enclosing braces, spliced into the stream settings by the
// test below. It is joined with + because fmt::format would take its braces for replacement
// fields.
const char* const kTls =
    R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": "{cert}", "keyFile": "{key}"}]})";

TEST(VlessOutbound, TcpAndUdpOverTlsAndWebSocketThroughV2ray) {
  auto site = t::Nginx::start();
  if (!site) GTEST_SKIP() << "nginx is not installed";
  auto dns = t::Dnsmasq::start();
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  if (!t::find_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  // Doubled braces are how fmt writes a literal one; the single pair takes the user id, which must
  // be the one the handlers use.
  const std::string users = fmt::format(R"({{"clients": [{{"id": "{}"}}], "decryption": "none"}})", kUser);
  const std::string tls = kTls;
  auto over_tls = t::V2rayServer::start("vless", users, "{\"network\": \"tcp\", " + tls + "}");
  auto over_ws = t::V2rayServer::start("vless", users,
                                       R"({"network": "ws", "wsSettings": {"path": "/vl"}, )" + tls + "}");
  ASSERT_TRUE(over_tls && over_ws);

  HandlerOptions a;
  a.name = "vl";
  a.server = "127.0.0.1";
  a.port = over_tls->port;
  a.uuid = kUser;
  a.tls = tls_options({});
  // Copied so that both runs share the server, the name and the user id, and differ only in port,
  // TLS options and transport.
  HandlerOptions b = a;
  b.port = over_ws->port;
  // The WebSocket opening handshake is an HTTP/1.1 upgrade, so that is the protocol offered here.
  b.tls = tls_options({"http/1.1"});
  transport::WsOptions ws;
  ws.host = "v2ray.skarn.test";
  ws.port = over_ws->port;
  // Has to equal the path in the server's wsSettings above.
  ws.path = "/vl";
  b.transport = ws;

  for (const auto& opts : {a, b}) {
    const std::string label = opts.transport ? "ws" : "tls";
    auto handler = VlessHandler::create(opts);
    boost::asio::io_context ioc;
    session::Session s;
    s.destination = *SocksAddr::domain("localhost", site->port);
    auto stream = runtime::sync_wait(ioc, handler->connect_stream(s, nullptr));
    ASSERT_TRUE(stream.ok()) << label << ": " << stream.error().display();
    // The TLS and WebSocket layers add no entry of their own; only the handler's name appears in
    // the chain.
    EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"vl"});
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(runtime::sync_wait(ioc, write_all(**stream, asio::buffer(request))).ok());
    // Read up to the body: v2ray holds a finished VLESS connection open
    // for a second while our side has not ended.
    std::string reply;
    char buf[4096];
    while (!reply.ends_with("\r\n\r\nhello from nginx\n")) {
      auto r = runtime::sync_wait(ioc, (*stream)->read_some(asio::buffer(buf)));
      // Appended before the status is looked at, so bytes that come together with an end or an
      // error still count. The loop tests the collected reply because the body may be split over
      // several reads.
      reply.append(buf, r.n);
      if (!r.ok()) break;
    }
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhello from nginx\n")) << label << ": " << reply;

    session::Session u;
    u.network = session::Network::Udp;
    const session::SocketAddr dns_addr(boost::asio::ip::address_v4::loopback(), dns->port);
    u.destination = dns_addr;
    auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(u, nullptr));
    ASSERT_TRUE(datagram.ok()) << label << ": " << datagram.error().display();
    // Two lookups share one datagram, so the second runs through framing that has already carried
    // a packet. An empty string means the round trip succeeded.
    for (const std::string name : {"a.skarn.test", "b.skarn.test"})
      EXPECT_EQ(t::dns_round_trip(ioc, **datagram, dns_addr, name), "") << label;
  }
}

TEST(VlessOutbound, RefusalsAndTheApiView) {
  boost::asio::io_context ioc;
  auto site = t::Nginx::start();
  if (!site) GTEST_SKIP() << "nginx is not installed";
  HandlerOptions o;
  o.name = "vl";
  o.server = "127.0.0.1";
  // A port that is really listening, so a refused connection cannot take the place of the id error
  // expected below.
  o.port = site->port;
  // Lacks the last group. The handler is still created, and the error comes out of connect_stream.
  o.uuid = "b831381d-6324-4d53-ad4f";
  session::Session s;
  s.destination = *SocksAddr::domain("a", 80);
  auto bad = runtime::sync_wait(ioc, VlessHandler::create(o)->connect_stream(s, nullptr));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid UUID format");
  o.uuid = kUser;

  o.udp = false;
  o.tls = tls_options({});
  o.common_opts.connector = "hop";
  // The expected JSON shows port, server and tls but not the user id, and "hop" must come back as
  // the connector name.
  t::expect_outbound_face(VlessHandler::create(o),
                          {fmt::format(R"({{"port":{},"server":"127.0.0.1","tls":true}})", site->port), false,
                           ConnectorType::All, "hop", "Vless { name: \"vl\" }", OutboundType::Vless});
}

}  // namespace
}  // namespace skarn::proxy::vless

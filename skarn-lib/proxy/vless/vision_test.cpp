/*
 * Checks the Vision framing layer at two levels. The VisionStream tests feed hand-built server
 * bytes through an in-memory stream and look at what is written back, when framing stops in each
 * direction and how a cut-off stream fails. The fixture tests run a whole chain instead: an HTTPS
 * site in nginx, reached through VlessHandler and a REALITY server whose sessions are handled by a
 * Vision peer. That peer notes its raw bytes in a log shared with the fixture, and the tests hold
 * this log against what the client side saw.
 */
#include "skarn-lib/proxy/vless/vision_stream.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/socks/memory_stream.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"
#include "skarn-lib/proxy/transport/reality/testing/reality_server.h"
#include "skarn-lib/proxy/transport/tls13/tls13_stream.h"
#include "skarn-lib/proxy/vless/testing/vision_peer.h"
#include "skarn-lib/proxy/vless/vless_outbound.h"

namespace skarn::proxy::vless {
namespace {

namespace t = proxy::testing;
using VisionBytes = std::vector<std::uint8_t>;
using socks::testing::MemoryStream;

constexpr const char* kVisionUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Used only by the in-memory tests, where both directions open with these 16 bytes; the end-to-end
// tests take their id from kVisionUser instead.
const std::array<std::uint8_t, 16> kVisionId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Lays out one frame: the command, the content length and the padding length (both 16-bit, high
// byte first), then content and padding. Command 1 with "abc" and 4 bytes of padding gives 1, 0,
// 3, 0, 4, the three letters and four filler bytes, 12 in all. The id that opens a direction is
// not part of a frame, so callers put it in front themselves.
VisionBytes server_frame(std::uint8_t command, const VisionBytes& content, std::size_t padding = 0) {
  VisionBytes f{command, std::uint8_t(content.size() >> 8), std::uint8_t(content.size()), std::uint8_t(padding >> 8),
                std::uint8_t(padding)};
  f.insert(f.end(), content.begin(), content.end());
  // The filler differs from the content used in these tests, so padding handed out as content
  // would break the equality checks.
  f.insert(f.end(), padding, 0xee);
  return f;
}

VisionBytes tls_record(std::uint8_t type, const VisionBytes& body) {
  VisionBytes r{type, 3, 3, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// A TLS 1.3 ServerHello record as the destination sends it.
VisionBytes tls13_server_hello() {
  VisionBytes body{2, 0, 0, 0x46, 3, 3};
  body.insert(body.end(), 32, 0x11);
  // An empty session id, cipher suite 0x1301, null compression, then six bytes of extensions:
  // supported_versions (0x002b) selecting 0x0304. The record header and the hello's own version
  // field both say 3, 3, as in TLS 1.2, so this extension is what marks the hello as TLS 1.3.
  body.insert(body.end(), {0, 0x13, 0x01, 0, 0, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  return tls_record(0x16, body);
}

// The inner stream has nothing to read, so no ServerHello can turn up and each write here has to
// stay framed. Both switches are null, which a VisionStream must accept.
TEST(VisionStream, FramesWritesUntilTheServerShowsTls13) {
  boost::asio::io_context ioc;
  auto inner = std::make_unique<MemoryStream>(VisionBytes{});
  // The VisionStream takes ownership, so this pointer is valid only as long as `vision` lives.
  auto* raw = inner.get();
  VisionStream vision(std::move(inner), kVisionId, nullptr, nullptr);

  const VisionBytes hundred(100, 0x42);
  auto first = runtime::sync_wait(ioc, vision.write_some(asio::buffer(hundred)));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.n, 100u);
  const auto& w = raw->written;
  // The smallest first write: 16 bytes of id, 5 of frame header, the 100 of content and at least
  // one of padding. The checks below index up to w[20] and rely on this size.
  ASSERT_GE(w.size(), 16u + 5 + 100 + 1);
  EXPECT_TRUE(std::equal(kVisionId.begin(), kVisionId.end(), w.begin()));
  EXPECT_EQ(w[16], 0);
  EXPECT_EQ(w[17], 0);
  EXPECT_EQ(w[18], 100);
  // High byte first: 1 and 0 would mean 256, the largest padding the test accepts.
  const std::size_t padding = std::size_t(w[19]) << 8 | w[20];
  EXPECT_GE(padding, 1u);
  EXPECT_LE(padding, 256u);
  // The lengths in the header must account for every byte written; nothing may trail the padding.
  EXPECT_EQ(w.size(), 16 + 5 + 100 + padding);

  // Application-data records before any ServerHello: still framed.
  raw->written.clear();
  // A whole record of 5 + 20 = 25 bytes, the shape that would allow the switch to raw writes once
  // TLS 1.3 has been seen.
  const VisionBytes records = tls_record(0x17, VisionBytes(20, 1));
  ASSERT_TRUE(runtime::sync_wait(ioc, vision.write_some(asio::buffer(records))).ok());
  EXPECT_EQ(raw->written[0], 0);
  EXPECT_EQ(raw->written.size(), 5 + records.size());  // later frames carry no padding
  EXPECT_FALSE(vision.writes_direct());

  raw->written.clear();
  const VisionBytes big(10000, 7);
  // A frame takes at most 8192 bytes of content, and the short count tells the caller that the
  // other 1808 are still to be written.
  auto capped = runtime::sync_wait(ioc, vision.write_some(asio::buffer(big)));
  EXPECT_EQ(capped.n, 8192u);
  EXPECT_EQ(raw->written.size(), 5u + 8192);
}

TEST(VisionStream, GoesDirectAfterATls13ServerHelloAndWholeRecords) {
  boost::asio::io_context ioc;
  // The server's direction also opens with the id, once, ahead of its first frame.
  VisionBytes from_server(kVisionId.begin(), kVisionId.end());
  const auto hello = server_frame(0, tls13_server_hello(), 7);
  from_server.insert(from_server.end(), hello.begin(), hello.end());
  auto inner = std::make_unique<MemoryStream>(from_server);
  auto* raw = inner.get();
  // The test keeps its own reference to each switch, so it can see which direction the stream has
  // flipped.
  auto read_switch = std::make_shared<std::atomic<bool>>(false);
  auto write_switch = std::make_shared<std::atomic<bool>>(false);
  VisionStream vision(std::move(inner), kVisionId, read_switch, write_switch);

  VisionBytes got(512);
  // The read has to come before the writes below: the stream learns of TLS 1.3 from the
  // ServerHello passing through it.
  auto r = runtime::sync_wait(ioc, vision.read_some(asio::buffer(got)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(VisionBytes(got.begin(), got.begin() + std::ptrdiff_t(r.n)), tls13_server_hello());
  EXPECT_TRUE(vision.server_uses_tls13());

  // The first frame is never direct (it carries the id); then two whole
  // application records go out as a command-2 frame, and what follows raw.
  ASSERT_TRUE(runtime::sync_wait(ioc, vision.write_some(asio::buffer(VisionBytes{1, 2, 3}))).ok());
  raw->written.clear();
  VisionBytes two = tls_record(0x17, VisionBytes(30, 5));
  const auto second = tls_record(0x17, VisionBytes(40, 6));
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(runtime::sync_wait(ioc, vision.write_some(asio::buffer(two))).ok());
  EXPECT_EQ(raw->written[0], 2);
  // Two records of 35 and 45 bytes make 80 bytes of content and an 85-byte frame, without padding.
  EXPECT_EQ(raw->written.size(), 5 + two.size());
  EXPECT_TRUE(vision.writes_direct());
  EXPECT_TRUE(write_switch->load());
  // Each direction switches on its own. The server has sent only a command-0 frame, so reading
  // stays framed although writing is already raw.
  EXPECT_FALSE(read_switch->load());
  raw->written.clear();
  ASSERT_TRUE(runtime::sync_wait(ioc, vision.write_some(asio::buffer(VisionBytes{9, 9}))).ok());
  // No header and no id: after the command-2 frame the caller's bytes reach the inner stream
  // unchanged.
  EXPECT_EQ(raw->written, (VisionBytes{9, 9}));

  EXPECT_FALSE(whole_application_records(VisionBytes{}));
  // The header announces two bytes of body and only one follows.
  EXPECT_FALSE(whole_application_records(VisionBytes{0x17, 3, 3, 0, 2, 1}));     // cut short
  EXPECT_FALSE(whole_application_records(VisionBytes{0x16, 3, 3, 0, 1, 1}));     // handshake
  EXPECT_TRUE(whole_application_records(VisionBytes{0x17, 3, 3, 0, 1, 1}));
}

TEST(VisionStream, ServerCommandsEndFramingAndAShortEndFails) {
  boost::asio::io_context ioc;
  // Either command ends the framing, so the bytes after the frame must come through as they are in
  // both rounds.
  for (std::uint8_t command : {1, 2}) {
    VisionBytes in(kVisionId.begin(), kVisionId.end());
    const auto f = server_frame(command, {'a', 'b', 'c'}, 4);
    in.insert(in.end(), f.begin(), f.end());
    const VisionBytes tail(10, 'z');
    in.insert(in.end(), tail.begin(), tail.end());
    auto read_switch = std::make_shared<std::atomic<bool>>(false);
    VisionStream vision(std::make_unique<MemoryStream>(in), kVisionId, read_switch, nullptr);
    // Three framed bytes and ten unframed ones. read_exact goes on across the boundary, so the
    // test does not depend on how many bytes a single read returns.
    std::string got(13, '\0');
    ASSERT_TRUE(runtime::sync_wait(ioc, read_exact(vision, asio::buffer(got))).ok());
    EXPECT_EQ(got, "abczzzzzzzzzz");
    EXPECT_EQ(vision.read_mode(), command);
    // Only command 2 flips the shared switch; command 1 ends the framing and leaves it alone.
    EXPECT_EQ(read_switch->load(), command == 2);
  }

  VisionBytes cut(kVisionId.begin(), kVisionId.end());
  // One complete command-0 frame with five bytes of content and no padding.
  cut.insert(cut.end(), {0, 0, 5, 0, 0, 'a', 'b', 'c', 'd', 'e'});
  // Three of the five header bytes of a next frame, after which the stream ends.
  cut.insert(cut.end(), {0, 0, 9});
  VisionStream vision(std::make_unique<MemoryStream>(cut), kVisionId, nullptr, nullptr);
  char buf[64];
  // The complete frame is still delivered; the failure shows only on the read that needs the
  // missing bytes.
  auto first = runtime::sync_wait(ioc, vision.read_some(asio::buffer(buf)));
  EXPECT_EQ(first.n, 5u);
  auto second = runtime::sync_wait(ioc, vision.read_some(asio::buffer(buf)));
  EXPECT_EQ(second.ec.message(), "connection closed with incomplete Vision frame");
}

// Records what passes through it, both ways.
class RecordingStream final : public ProxyStream {
 public:
  explicit RecordingStream(ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    auto r = co_await inner_->read_some(b);
    auto* p = static_cast<const std::uint8_t*>(b.data());
    // Just the r.n bytes that arrived are kept, not the whole buffer, so the record is the exact
    // byte sequence even with short reads.
    read.insert(read.end(), p, p + r.n);
    co_return r;
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    auto r = co_await inner_->write_some(b);
    auto* p = static_cast<const std::uint8_t*>(b.data());
    // Only the accepted part is recorded; the caller writes the rest again, and recording it here
    // would store it twice.
    written.insert(written.end(), p, p + r.n);
    co_return r;
  }
  asio::awaitable<ErrorCode> shutdown() override { co_return co_await inner_->shutdown(); }
  void cancel() override { inner_->cancel(); }
  VisionBytes read, written;

 private:
  ProxyStreamPtr inner_;
};

// An empty tail counts as a failure. Otherwise a connection that never switched to raw, and so
// logged no raw bytes, would pass the comparison.
bool ends_with(const VisionBytes& whole, const VisionBytes& tail) {
  return !tail.empty() && whole.size() >= tail.size() && std::equal(tail.begin(), tail.end(), whole.end() - std::ptrdiff_t(tail.size()));
}

// nginx with TLS 1.3 for "localhost" from a test CA, behind a REALITY server
// whose sessions speak VLESS with Vision.
class VisionRealityTest : public t::LocalInboundFixture<mixed::MixedInbound> {
 protected:
  // The order matters: nginx's configuration names the certificate files and the port, so these
  // come first, and the test goes on only once the port accepts connections.
  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
    pem_.write("ca.pem", ca_.cert_pem);
    const auto leaf = tls::testing::make_cert("localhost", &ca_, -60, 3600, false);
    pem_.write("cert.pem", leaf.cert_pem);
    pem_.write("key.pem", leaf.key_pem);
    tls_port_ = t::free_port();
    auto site = t::Nginx::start(" server { listen 127.0.0.1:" + std::to_string(tls_port_) +
                            " ssl; ssl_protocols TLSv1.3; ssl_certificate " + (pem_.path() / "cert.pem").string() +
                            "; ssl_certificate_key " + (pem_.path() / "key.pem").string() + "; root {dir}/www; }\n");
    ASSERT_TRUE(site && t::wait_for_tcp(tls_port_));
    site_ = std::make_unique<t::Nginx>(std::move(*site));
    server_ = transport::testing::RealityServer::start({.private_key = transport::testing::RealityServer::generate_private_key(),
                                                        .short_ids = {{0x51}},
                                                        .serve = testing::vision_peer(log_)});
    ASSERT_TRUE(server_);
  }

  // Reads the port and public key from server_, so it can be called only after SetUp has started
  // that server. The short id must be the one SetUp gave it.
  HandlerOptions options() const {
    HandlerOptions o;
    o.name = "vision";
    o.server = "127.0.0.1";
    o.port = server_->port();
    o.uuid = kVisionUser;
    o.flow = "xtls-rprx-vision";
    transport::RealityOptions reality;
    reality.public_key = server_->public_key();
    reality.short_id = {0x51};
    reality.server_name = "camouflage.skarn.test";
    o.tls = reality;
    return o;
  }

  tls::testing::TestCert ca_ = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
  t::TempDir pem_;
  std::uint16_t tls_port_ = 0;
  std::unique_ptr<t::Nginx> site_;
  // Shared with the peer's sessions; hold its mutex while reading it.
  std::shared_ptr<testing::VisionPeerLog> log_ = std::make_shared<testing::VisionPeerLog>();
  // Declared last and so destroyed first, before the log, nginx and the certificate directory.
  std::unique_ptr<transport::testing::RealityServer> server_;
};

TEST_F(VisionRealityTest, BytesAfterTheSwitchCrossTheSocketAsTheInnerTlsWroteThem) {
  boost::asio::io_context ioc;
  auto handler = VlessHandler::create(options());
  session::Session s;
  s.destination = *session::SocksAddr::domain("localhost", tls_port_);
  auto stream = runtime::sync_wait(ioc, handler->connect_stream(s, nullptr));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  // The recorder sits between the inner TLS and the Vision stream, so it sees the inner TLS
  // records before framing on the way up and after unframing on the way down.
  auto recording = std::make_unique<RecordingStream>(std::move(stream).value());
  // Ownership passes to the inner TLS stream below; the pointer is good while `inner` lives.
  auto* recorded = recording.get();
  auto verifier = tls::load_ca_roots(tls::load_tls_material("test", false, std::nullopt, std::nullopt, ca_.cert_pem));
  auto inner = runtime::sync_wait(ioc, transport::tls13::Tls13Stream::connect(
                                           {.server_name = "localhost", .alpn = {"http/1.1"}, .verifier = verifier},
                                           std::move(recording)));
  ASSERT_TRUE(inner.ok()) << inner.error().display();
  // Two records: the first goes out in the command-2 frame, the second raw.
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string headers = "Host: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(runtime::sync_wait(ioc, write_all(**inner, asio::buffer(line))).ok());
  ASSERT_TRUE(runtime::sync_wait(ioc, write_all(**inner, asio::buffer(headers))).ok());
  std::string reply;
  char buf[4096];
  while (true) {
    auto r = runtime::sync_wait(ioc, (*inner)->read_some(asio::buffer(buf)));
    // Appended before the check, so bytes that arrive together with an error are not lost. The
    // request asks for "Connection: close", which brings the loop to its end.
    reply.append(buf, r.n);
    if (!r.ok()) break;
  }
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello from nginx\n")) << reply;
  std::lock_guard lock(log_->mutex);
  // The peer read raw off its socket exactly the last bytes the inner TLS
  // wrote, and wrote raw exactly the last bytes it read.
  EXPECT_TRUE(ends_with(recorded->written, log_->raw_up)) << log_->raw_up.size() << " raw bytes up";
  EXPECT_TRUE(ends_with(recorded->read, log_->raw_down)) << log_->raw_down.size() << " raw bytes down";
}

TEST_F(VisionRealityTest, CurlHttpsThroughTheMixedPort) {
  if (!t::find_program("curl")) GTEST_SKIP() << "curl is not installed";
  sink_ = std::make_shared<t::RelaySink>(VlessHandler::create(options()));
  start();
  // With socks5h curl leaves the name to the proxy, so "localhost" travels as a domain. curl
  // checks nginx's certificate against the test CA, so a correct answer also shows that the inner
  // TLS came through intact.
  auto got = t::run_program({*t::find_program("curl"), "-s", "--max-time", "10", "--cacert",
                             (pem_.path() / "ca.pem").string(), "--proxy",
                             "socks5h://127.0.0.1:" + std::to_string(port_),
                             "https://localhost:" + std::to_string(tls_port_) + "/"});
  EXPECT_EQ(got.out, "hello from nginx\n");
  std::lock_guard lock(log_->mutex);
  // One request must cost exactly one connection to the server.
  EXPECT_EQ(log_->connections, 1);
  // The answer came raw. (Whether curl writes after its request, and so
  // raw, is curl's affair; the test above covers the upward switch.)
  EXPECT_FALSE(log_->raw_down.empty());
}

}  // namespace
}  // namespace skarn::proxy::vless

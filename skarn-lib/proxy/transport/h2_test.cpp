#include "skarn-lib/proxy/transport/h2.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/testing/tls_accepting_any.h"
#include "skarn-lib/proxy/transport/grpc.h"
#include "skarn-lib/proxy/transport/transport.h"

namespace skarn::proxy::transport {
namespace {

namespace t = proxy::testing;
using Bytes = std::vector<std::uint8_t>;
const std::string kPython = "/usr/bin/python3";

// Until 127.0.0.1:port accepts connections or `server` has ended: the
// Python servers start slowly on a loaded machine (importing grpc alone
// takes seconds), so they are waited for as long as they run.
bool listening(std::uint16_t port, t::ChildProcess& server) {
  for (;;) {
    if (t::wait_for_tcp(port, 200)) return true;
    if (!server.running()) return t::wait_for_tcp(port, 0);
  }
}

// Shared helpers: dial, layer, read and write through one stream.
class LayerTest : public ::testing::Test {
 protected:
  Result<ProxyStreamPtr> connect(std::uint16_t port, std::vector<Transport> layers) {
    auto dialed = runtime::sync_wait(
        ioc_, t::PlainDialConnector::shared()->connect_stream(nullptr, "127.0.0.1", port, std::nullopt));
    if (!dialed.ok()) return std::move(dialed).error();
    ProxyStreamPtr s = std::move(dialed).value();
    for (const auto& layer : layers) {
      auto next = runtime::sync_wait(ioc_, proxy_stream(layer, std::move(s)));
      if (!next.ok()) return std::move(next).error();
      s = std::move(next).value();
    }
    return s;
  }

  std::string read_all(ProxyStream& s, std::size_t limit = 1 << 20) {
    std::string out;
    char buf[5];
    while (out.size() < limit) {
      auto r = runtime::sync_wait(ioc_, s.read_some(asio::buffer(buf, std::min(sizeof buf, limit - out.size()))));
      if (!r.ok()) break;
      out.append(buf, r.n);
    }
    return out;
  }

  void write(ProxyStream& s, std::string_view bytes) {
    ASSERT_TRUE(runtime::sync_wait(ioc_, write_all(s, asio::buffer(bytes))).ok());
  }

  boost::asio::io_context ioc_;
  t::TempDir dir_;
};

// An HTTP/2 server (prior knowledge, no TLS): /missing answers 404 with a
// body, /authority the authority it got, /reset some bytes then a reset;
// any other path echoes the request body.
constexpr const char* kH2Server = R"(
import asyncio, sys
import h2.config, h2.connection, h2.events

class Echo(asyncio.Protocol):
    def connection_made(self, transport):
        self.t = transport
        self.c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.c.initiate_connection()
        self.t.write(self.c.data_to_send())
        self.echo = set()

    def data_received(self, data):
        for ev in self.c.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                h = dict(ev.headers)
                path = h[b":path"]
                if path == b"/missing":
                    self.c.send_headers(ev.stream_id, [(b":status", b"404")])
                    self.c.send_data(ev.stream_id, b"not here", end_stream=True)
                elif path == b"/authority":
                    self.c.send_headers(ev.stream_id, [(b":status", b"200")])
                    self.c.send_data(ev.stream_id, h[b":authority"] + b"\n", end_stream=True)
                elif path == b"/reset":
                    self.c.send_headers(ev.stream_id, [(b":status", b"200")])
                    self.c.send_data(ev.stream_id, b"partial")
                    self.c.reset_stream(ev.stream_id)
                else:
                    self.c.send_headers(ev.stream_id, [(b":status", b"200")])
                    self.echo.add(ev.stream_id)
            elif isinstance(ev, h2.events.DataReceived):
                self.c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if ev.stream_id in self.echo and ev.data:
                    self.c.send_data(ev.stream_id, ev.data)
            elif isinstance(ev, h2.events.StreamEnded):
                if ev.stream_id in self.echo:
                    self.c.send_data(ev.stream_id, b"", end_stream=True)
        self.t.write(self.c.data_to_send())

async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Echo, "127.0.0.1", int(sys.argv[1]))
    await server.serve_forever()

asyncio.run(main())
)";

class H2LayerTest : public LayerTest {
 protected:
  void SetUp() override {
    if (t::run_program({kPython, "-c", "import h2"}).status != 0) GTEST_SKIP() << "python3-h2 is not installed";
    dir_.write("server.py", kH2Server);
    port_ = t::free_port();
    server_ = t::ChildProcess({kPython, (dir_.path() / "server.py").string(), std::to_string(port_)});
    ASSERT_TRUE(listening(port_, server_));
  }

  H2Options options(std::string path, std::vector<std::string> hosts = {"h2.skarn.test"}) {
    H2Options o;
    o.hosts = std::move(hosts);
    o.path = std::move(path);
    return o;
  }

  std::uint16_t port_ = 0;
  t::ChildProcess server_;
};

TEST_F(H2LayerTest, RequestBodyOutResponseBodyInWhateverTheStatus) {
  auto echo = connect(port_, {options("/echo")});
  ASSERT_TRUE(echo.ok()) << echo.error().display();
  const std::string message(20000, 'e');
  write(**echo, message);
  ASSERT_TRUE(runtime::sync_wait(ioc_, (*echo)->shutdown()) == ErrorCode{});
  EXPECT_TRUE(read_all(**echo) == message);

  auto missing = connect(port_, {options("/missing")});
  ASSERT_TRUE(missing.ok()) << missing.error().display();
  EXPECT_EQ(read_all(**missing), "not here");

  // A body that ends with a reset ends the stream, after what arrived.
  auto reset = connect(port_, {options("/reset")});
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(read_all(**reset), "partial");
}

TEST_F(H2LayerTest, EachConnectionPicksOneOfTheHosts) {
  const std::vector<std::string> hosts{"a.skarn.test", "b.skarn.test", "c.skarn.test"};
  std::set<std::string> seen;
  for (int i = 0; i < 40 && seen.size() < hosts.size(); ++i) {
    auto s = connect(port_, {options("/authority", hosts)});
    ASSERT_TRUE(s.ok());
    seen.insert(read_all(**s));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.skarn.test\n", "b.skarn.test\n", "c.skarn.test\n"}));
}

TEST(GunFrame, LayoutOfTheMessages) {
  const Bytes five{1, 2, 3, 4, 5};
  EXPECT_EQ(encode_gun_frame(five), (Bytes{0x00, 0x00, 0x00, 0x00, 0x07, 0x0A, 0x05, 1, 2, 3, 4, 5}));
  const Bytes big(200, 0x42);
  const auto frame = encode_gun_frame(big);
  ASSERT_EQ(frame.size(), 8u + 200);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), (Bytes{0x00, 0x00, 0x00, 0x00, 0xCB, 0x0A, 0xC8, 0x01}));
  auto header = decode_gun_header(frame);
  ASSERT_TRUE(header.ok() && header->has_value());
  EXPECT_EQ((*header)->header_size, 8u);
  EXPECT_EQ((*header)->payload_size, 200u);
  for (std::size_t n = 0; n < 8; ++n) EXPECT_FALSE(decode_gun_header(std::span(frame).first(n))->has_value()) << n;
  const Bytes endless{0, 0, 0, 0, 16, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_FALSE(decode_gun_header(endless).ok());
}

// A gun service behind nginx's grpc_pass: GunService/Tun answers every
// message twice; Broken/Tun is a location that answers 503.
constexpr const char* kGunServer = R"(
import sys
from concurrent import futures
import grpc

def tun(requests, context):
    for message in requests:
        yield message
        yield message

handler = grpc.method_handlers_generic_handler(
    "GunService", {"Tun": grpc.stream_stream_rpc_method_handler(tun)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((handler,))
server.add_insecure_port("127.0.0.1:" + sys.argv[1])
server.start()
server.wait_for_termination()
)";

class GrpcLayerTest : public LayerTest {
 protected:
  void SetUp() override {
    if (t::run_program({kPython, "-c", "import grpc"}).status != 0) GTEST_SKIP() << "python3-grpcio is not installed";
    dir_.write("gun.py", kGunServer);
    const auto gun_port = t::free_port();
    gun_ = t::ChildProcess({kPython, (dir_.path() / "gun.py").string(), std::to_string(gun_port)});
    ASSERT_TRUE(listening(gun_port, gun_));
    const auto cert = tls::testing::make_cert("grpc.skarn.test", nullptr, -60, 3600, false);
    dir_.write("cert.pem", cert.cert_pem);
    dir_.write("key.pem", cert.key_pem);
    port_ = t::free_port();
    auto started = t::Nginx::start(fmt::format(
        " server {{ listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};\n"
        "  location /GunService/Tun {{ grpc_pass grpc://127.0.0.1:{}; }}\n"
        "  location /Broken/Tun {{ return 503; }} }}\n",
        port_, (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string(), gun_port));
    if (!started) GTEST_SKIP() << "nginx is not installed";
    nginx_.emplace(std::move(*started));
    ASSERT_TRUE(t::wait_for_tcp(port_));
  }

  std::vector<Transport> layers(std::string service) {
    TlsOptions tls = t::tls_accepting_any("grpc.skarn.test", {"h2"});
    tls.expected_alpn = "h2";
    GrpcOptions grpc;
    grpc.host = "grpc.skarn.test";
    grpc.path = "/" + service;
    return {tls, grpc};
  }

  t::ChildProcess gun_;
  std::optional<t::Nginx> nginx_;
  std::uint16_t port_ = 0;
};

TEST_F(GrpcLayerTest, GunMessagesThroughNginxGrpcPass) {
  auto s = connect(port_, layers("GunService"));
  ASSERT_TRUE(s.ok()) << s.error().display();
  write(**s, "first;");
  EXPECT_EQ(read_all(**s, 12), "first;first;");
  // A message larger than one read is delivered over several reads.
  const std::string big(70000, 'g');
  write(**s, big);
  EXPECT_TRUE(read_all(**s, 2 * big.size()) == big + big);
}

TEST_F(GrpcLayerTest, ARefusedCallFailsTheFirstRead) {
  auto s = connect(port_, layers("Broken"));
  ASSERT_TRUE(s.ok()) << s.error().display();
  char c;
  auto r = runtime::sync_wait(ioc_, (*s)->read_some(asio::buffer(&c, 1)));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.ec, asio::error::eof);
}

}  // namespace
}  // namespace skarn::proxy::transport

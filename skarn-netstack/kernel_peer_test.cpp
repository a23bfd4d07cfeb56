// The Linux kernel's own TCP as the peer: curl inside a private network
// namespace talks to arbitrary addresses whose packets come through a TUN
// device into the stack, where a small HTTP responder serves them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <thread>

#include "skarn-lib/common/testing/loop_thread.h"
#include "skarn-lib/common/utils/hex.h"
#include "skarn-netstack/testing/tun_harness.h"

namespace skarn::netstack {
namespace {

namespace asio = boost::asio;
using testing::StackPump;
using testing::TunNamespace;

constexpr size_t kTransfer = 10 << 20;

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kTransfer);
    std::mt19937_64 rng(2026);
    for (size_t i = 0; i < d.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

std::string sha256_hex(std::span<const uint8_t> data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return utils::encode_hex({md, len});
}

// GET /down streams the payload; PUT /up answers with the SHA-256 of the
// body it read.
asio::awaitable<void> serve_http(TcpStream stream) {
  std::string head;
  std::vector<uint8_t> buf(65536);
  size_t body_start = 0;
  while ((body_start = head.find("\r\n\r\n")) == std::string::npos) {
    auto n = co_await stream.read(buf);
    if (!n || *n == 0 || head.size() > 16384) co_return;
    head.append(buf.begin(), buf.begin() + *n);
  }
  std::string rest = head.substr(body_start + 4);
  head.resize(body_start);
  std::string reply;
  if (head.rfind("GET /down", 0) == 0) {
    std::string hdr = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTransfer) +
                      "\r\nConnection: close\r\n\r\n";
    const auto head_written = co_await stream.write_all({reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size()});
    if (!head_written) {
      co_return;
    }
    const auto body_written = co_await stream.write_all(payload());
    if (!body_written) co_return;
  } else if (head.rfind("PUT /up", 0) == 0) {
    size_t pos = head.find("Content-Length: ");
    size_t want = pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 16));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, rest.data(), rest.size());
    size_t got = rest.size();
    while (got < want) {
      auto n = co_await stream.read(buf);
      if (!n || *n == 0) break;
      EVP_DigestUpdate(ctx, buf.data(), *n);
      got += *n;
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string body = got == want ? utils::encode_hex({md, len}) : "short body";
    reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
    co_await stream.write_all({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  }
  (void)stream.shutdown();
  // Wait for the client's FIN so that everything written leaves first.
  while (true) {
    auto n = co_await stream.read(buf);
    if (!n || *n == 0) break;
  }
}

// A loop on a second thread, as the host's connection loops that relay
// the tun's connections while the stack stays on the engine loop.
struct RelayLoop {
  // Streams still being served here; a stream's waits park on the stack's
  // side, so the loop may go only once none is left.
  std::atomic<int> serving{0};
  skarn::testing::LoopThread loop;
};

// Serves each accepted stream on the engine loop, or on `relay` when given.
StackPump::Serve http_server(RelayLoop* relay) {
  return [relay](asio::io_context& io, TcpListener& listener) {
    asio::co_spawn(
        io,
        [&io, &listener, relay]() -> asio::awaitable<void> {
          while (auto s = co_await listener.accept()) {
            if (relay) {
              s->use_on_other_loop();
              ++relay->serving;
              asio::co_spawn(relay->loop.io, serve_http(std::move(*s)), [relay](std::exception_ptr) { --relay->serving; });
            } else {
              asio::co_spawn(io, serve_http(std::move(*s)), asio::detached);
            }
          }
        },
        asio::detached);
  };
}

struct Condition {
  const char* name;
  double loss;
  double reorder;
  int delay_ms;
  bool v6;
  bool other_loop = false;  // the streams are served on a second thread
};

class KernelPeer : public ::testing::TestWithParam<Condition> {
 protected:
  void SetUp() override {
    std::string why = testing::namespaces_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << "kernel-peer test skipped: " << why;
    if (testing::run_command("command -v curl").status != 0) GTEST_SKIP() << "curl not installed";
    std::string error;
    ns_ = TunNamespace::create("kp", &error);
    ASSERT_TRUE(ns_) << error;
    bool other_loop = false;
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info(); info && info->value_param()) {
      other_loop = GetParam().other_loop;
    }
    if (other_loop) relay_ = std::make_unique<RelayLoop>();
    pump_ = std::make_unique<StackPump>(ns_->tun_fd(), http_server(relay_.get()));
  }
  void TearDown() override {
    // The streams on the relay loop end first (each waits for its client's
    // FIN), while both loops stand: their last signals go to the stack's.
    if (relay_) {
      for (int i = 0; i < 3000 && relay_->serving > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(relay_->serving, 0);
    }
    relay_.reset();
    pump_.reset();
    ns_.reset();
  }
  std::unique_ptr<TunNamespace> ns_;
  std::unique_ptr<RelayLoop> relay_;
  std::unique_ptr<StackPump> pump_;
};

TEST_P(KernelPeer, CurlMovesTenMebibytesBothWaysIntact) {
  const Condition c = GetParam();
  StackPump::Impairment imp{c.loss, c.reorder, std::chrono::milliseconds(c.delay_ms)};
  StackPump::Impairment to_stack = imp;
  if (c.loss > 0 || c.reorder > 0 || c.delay_ms > 0) {
    // The kernel shapes its own side with netem where it has the qdisc;
    // otherwise the pump impairs both directions.
    std::string netem = fmt::format("tc qdisc add dev sktun0 root netem delay {}ms loss {}%",
                                    c.delay_ms, c.loss * 100);
    if (c.reorder > 0) netem += fmt::format(" reorder {}% 50%", c.reorder * 100);
    if (ns_->exec(netem).status == 0) to_stack = {};
  }
  pump_->set_impairment(to_stack, imp);
  // Any address works: the stack accepts whatever the client dialled.
  std::string host = c.v6 ? "[2001:db8:77::5]" : "203.0.113.77";
  std::string file = fmt::format("/tmp/skarn-kp-{}-{}", getpid(), c.name);
  const std::string expect = sha256_hex(payload());

  auto down = ns_->exec(fmt::format(
      "curl -sS -g --max-time 90 -o {0} http://{1}:8080/down && sha256sum {0} && rm -f {0}", file,
      host));
  ASSERT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(down.output.substr(0, 64), expect);

  {
    FILE* f = fopen((file + ".up").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(payload().data(), 1, payload().size(), f);
    fclose(f);
  }
  auto up = ns_->exec(fmt::format(
      "curl -sS -g --max-time 90 -H Expect: -T {0}.up http://{1}:9090/up; rm -f {0}.up", file, host));
  ASSERT_EQ(up.status, 0) << up.output;
  EXPECT_EQ(up.output, expect);
}

INSTANTIATE_TEST_SUITE_P(
    Links, KernelPeer,
    ::testing::Values(Condition{"clean4", 0, 0, 0, false}, Condition{"clean6", 0, 0, 0, true},
                      Condition{"loss1", 0.01, 0, 0, false}, Condition{"loss5", 0.05, 0, 0, false},
                      Condition{"loss1v6", 0.01, 0, 1, true},
                      Condition{"reorder", 0, 0.25, 2, false},
                      Condition{"delay", 0, 0, 20, true},
                      Condition{"clean4_other_loop", 0, 0, 0, false, true},
                      Condition{"loss5_other_loop", 0.05, 0, 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelPeer, PingIsAnsweredForAnyAddress) {
  for (const char* cmd : {"ping -c 2 -W 2 -i 0.2 198.51.100.9", "ping -6 -c 2 -W 2 -i 0.2 2001:db8::9"}) {
    if (testing::run_command("command -v ping").status != 0) GTEST_SKIP() << "ping not installed";
    auto r = ns_->exec(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }
}

}  // namespace
}  // namespace skarn::netstack

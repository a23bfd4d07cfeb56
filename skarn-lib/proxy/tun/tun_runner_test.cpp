#include "skarn-lib/proxy/tun/tun_runner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/tun/packet_flow.h"

namespace skarn::proxy::tun {
namespace {

void ignore_packet(const std::uint8_t*, std::size_t, std::uint32_t, void*) {}

class NoSink final : public proxy::inbound::SessionSink {
 public:
  asio::awaitable<void> dispatch_stream(session::Session, proxy::ProxyStreamPtr) override { co_return; }
  asio::awaitable<void> dispatch_datagram(session::Session, proxy::inbound::InboundDatagramPtr datagram) override {
    for (;;) {
      auto packet = co_await datagram->recv();
      if (!packet) co_return;
    }
  }
};

config::TunOptions packet_flow_options(bool enable = true) {
  config::TunOptions o;
  o.enable = enable;
  o.device_id = std::string(packet_flow::kDeviceId);
  o.dns_hijack = true;
  return o;
}

// Runs the loop until `done` holds, at most 10 s.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

class TunRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { packet_flow::uninstall(); }
  std::unique_ptr<TunRunner> runner(config::TunOptions options = packet_flow_options()) {
    return std::make_unique<TunRunner>(std::move(options), std::make_shared<NoSink>(), TunHooks{},
                                       runtime::CancellationToken());
  }
  asio::io_context io;
  log::ScopedCapture capture{log::Level::Info};
};

TEST_F(TunRunnerTest, ShutdownWithoutTrafficLogsItsThreeLinesInOrder) {
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  auto r = runner();
  r->run(io.get_executor());
  ASSERT_TRUE(run_until(io, [] { return packet_flow::ready(); }));
  r->shutdown();
  runtime::sync_wait(io, r->join());
  auto lines = capture.sink().messages();
  auto shutting = index_of(lines, "shutting down tun runner");
  auto stop = index_of(lines, "tun stop signal received");
  auto exited = index_of(lines, "tun runner exited");
  EXPECT_LT(shutting, stop);
  EXPECT_LT(stop, exited);
  EXPECT_LT(exited, lines.size());
  for (const auto& l : capture.sink().lines()) EXPECT_NE(l.level, log::Level::Error) << l.message;
  EXPECT_FALSE(packet_flow::ready());
}

TEST_F(TunRunnerTest, UninstallEndsTheRunnerAndASecondRunnerFindsNoBridge) {
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  auto first = runner();
  first->run(io.get_executor());
  ASSERT_TRUE(run_until(io, [] { return packet_flow::ready(); }));
  // The queue was taken: a second runner cannot have it.
  auto second = runner();
  second->run(io.get_executor());
  runtime::sync_wait(io, second->join());
  EXPECT_TRUE(capture->has(
      "tun initialization error: operation error: packet-flow bridge is not installed or is already in use"));
  EXPECT_TRUE(packet_flow::ready());  // the failed runner left the flag alone

  packet_flow::uninstall();
  EXPECT_FALSE(packet_flow::ready());
  runtime::sync_wait(io, first->join());
  EXPECT_TRUE(capture->has("tun runner error: operation error: tun stopped unexpectedly 1"));
}

TEST_F(TunRunnerTest, DisabledRunnerStartsNothing) {
  auto r = runner(packet_flow_options(false));
  r->run(io.get_executor());
  runtime::sync_wait(io, r->join());
  r->shutdown();
  EXPECT_TRUE(capture->has("tun is disabled, skipping"));
  EXPECT_TRUE(capture->has("shutting down tun runner"));
}

TEST(PacketFlowBridge, TheReadyFlagBelongsToOneInstall) {
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  auto first = packet_flow::take();
  ASSERT_TRUE(first);
  EXPECT_TRUE(packet_flow::mark_ready(first->generation));
  EXPECT_TRUE(packet_flow::ready());
  ASSERT_TRUE(packet_flow::install(&ignore_packet, nullptr));
  EXPECT_FALSE(packet_flow::ready());
  EXPECT_TRUE(first->receiver->closed());  // the old runner sees its stream end
  EXPECT_FALSE(packet_flow::mark_ready(first->generation));
  auto second = packet_flow::take();
  ASSERT_TRUE(second);
  EXPECT_FALSE(packet_flow::take());  // taken once
  EXPECT_TRUE(packet_flow::mark_ready(second->generation));
  packet_flow::clear_ready(first->generation);  // the old runner ends
  EXPECT_TRUE(packet_flow::ready());
  packet_flow::clear_ready(second->generation);
  EXPECT_FALSE(packet_flow::ready());
  packet_flow::uninstall();
}

}  // namespace
}  // namespace skarn::proxy::tun

// The flow engine behind the flow interface, as the provider drives it: a
// claimed TCP connection (a real loopback socket) relayed by a real engine
// to a loopback server, its end reported once, and the refusals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kit/core/testing.h"
#include "transparent-proxy/flow_core_engine.h"

namespace corvane::transparent {
namespace {

using namespace std::chrono_literals;

int loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void set_timeout(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string read_exact(int fd, std::size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    auto r = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buffer, static_cast<std::size_t>(r));
  }
  return out;
}

// True once the other side is gone (end of stream or a reset).
bool sees_end(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// An application connection as the platform hands it over: the
// application's end and the claimed (accepted) end.
struct Claimed {
  int app = -1;
  UniqueFd claimed;
  Claimed() {
    std::uint16_t port = 0;
    int listener = loopback_listener(port);
    app = connect_to(port);
    claimed = UniqueFd(::accept(listener, nullptr, nullptr));
    ::close(listener);
    set_timeout(app);
  }
  ~Claimed() { ::close(app); }
};

// Counts the `ended` calls and waits for the first.
struct Ends {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  // How long each report takes before it counts, as on a busy machine.
  std::chrono::milliseconds slow{0};
  FlowCoreEngine::Ended callback() {
    return [this] {
      std::this_thread::sleep_for(slow);
      std::lock_guard lock(mutex);
      ++count;
      changed.notify_all();
    };
  }
  bool wait_for_one() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return count > 0; });
  }
  int seen() {
    std::lock_guard lock(mutex);
    return count;
  }
};

class SkarnFlowEngineTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_skarn_flow_engine("rules:\n  - MATCH,DIRECT\n", dir_.path(), FlowCoreEngineConfiguration::defaults());
    ASSERT_TRUE(made.ok()) << made.error().description;
    engine_ = *made;
    listener_ = loopback_listener(port_);
    set_timeout(listener_);
  }
  void TearDown() override { ::close(listener_); }
  FlowEndpoint upstream() const { return FlowEndpoint{"127.0.0.1", port_, FlowEndpoint::Transport::tcp}; }
  int accept_upstream() {
    int fd = ::accept(listener_, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    set_timeout(fd);
    return fd;
  }

  kit::testing::TempDir dir_;
  std::shared_ptr<FlowCoreEngine> engine_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(SkarnFlowEngineTcp, RelaysTheClaimedSocketBothWaysAndReportsItsEndOnce) {
  Claimed flow;
  Ends ends;
  ASSERT_TRUE(engine_->relayTcp(TcpFlowComponents{std::move(flow.claimed), upstream()}, std::nullopt, 1 << 20,
                                ends.callback()));
  int server = accept_upstream();
  // More than any one relay buffer each way, sent while the other side reads.
  const std::string up(3 << 20, 'u'), down(5 << 20, 'd');
  std::thread sender([&] { EXPECT_EQ(::send(flow.app, up.data(), up.size(), 0), ssize_t(up.size())); });
  EXPECT_EQ(read_exact(server, up.size()), up);
  sender.join();
  std::thread replier([&] { EXPECT_EQ(::send(server, down.data(), down.size(), 0), ssize_t(down.size())); });
  EXPECT_EQ(read_exact(flow.app, down.size()), down);
  replier.join();

  // Each half ends on its own; the flow ends once both have.
  ::shutdown(flow.app, SHUT_WR);
  EXPECT_TRUE(sees_end(server));
  EXPECT_EQ(ends.seen(), 0) << "ended while the download half was open";
  ::close(server);
  EXPECT_TRUE(sees_end(flow.app));
  ASSERT_TRUE(ends.wait_for_one());
  engine_.reset();
  EXPECT_EQ(ends.seen(), 1);
}

// The engine's end waits for the open flow's end to be reported, however
// long the report takes.
TEST_F(SkarnFlowEngineTcp, TheEnginesEndClosesOpenFlowsAndARefusalReportsNothing) {
  Claimed open;
  Ends ends;
  ends.slow = 200ms;
  ASSERT_TRUE(engine_->relayTcp(TcpFlowComponents{std::move(open.claimed), upstream()}, std::nullopt, 1 << 20,
                                ends.callback()));
  int server = accept_upstream();
  ASSERT_EQ(::send(open.app, "ping", 4, 0), 4);
  EXPECT_EQ(read_exact(server, 4), "ping");

  // A destination the engine cannot take: refused, its socket closed,
  // no end reported (the caller counts the refusal).
  Claimed refused;
  Ends refused_ends;
  EXPECT_FALSE(engine_->relayTcp(TcpFlowComponents{std::move(refused.claimed), FlowEndpoint{"127.0.0.1", 0}},
                                 std::nullopt, 1 << 20, refused_ends.callback()));
  EXPECT_TRUE(sees_end(refused.app));

  engine_.reset();
  EXPECT_EQ(ends.seen(), 1) << "the engine went before the open flow's end was reported";
  EXPECT_TRUE(sees_end(open.app));
  EXPECT_TRUE(sees_end(server));
  EXPECT_EQ(refused_ends.seen(), 0);
  ::close(server);
}

}  // namespace
}  // namespace corvane::transparent

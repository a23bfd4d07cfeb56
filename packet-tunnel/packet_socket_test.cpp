// corvane-packet-tunnel in packet-socket mode: the test holds the other end
// of its packet socket (the system) and talks to it over the channel (the
// application), with the command-line client as a second application.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "kit/channel/channel_socket.h"
#include "kit/codecs/provider_configuration.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/core/testing.h"
#include "packet-tunnel/testing/syn_probe.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Request = kit::ProxySelectionProviderRequest;
using Response = kit::ProxySelectionProviderResponse;

std::string binary(const std::string& name) {
  const char* dir = std::getenv("SKARN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/packet-tunnel/" + name;
}

pid_t spawn(const std::vector<std::string>& args, int keep_fd = -1, const std::string& out = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)keep_fd;  // inherited: created without close-on-exec
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Provider {
  kit::testing::TempDir dir;
  std::filesystem::path channel = dir.path() / "run" / "corvane" / "packet-tunnel.sock";
  int system_fd = -1;  // our end of the packet socket
  pid_t pid = -1;

  Provider() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    system_fd = fds[0];
    pid = spawn({binary("corvane-packet-tunnel"), "--channel", channel.string(), "--app-group",
                 (dir.path() / "group").string(), "--packet-socket", std::to_string(fds[1])},
                fds[1]);
    ::close(fds[1]);
  }
  ~Provider() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      wait_exit(pid);
    }
    ::close(system_fd);
  }
  // Connects once the provider listens. A provider that ended fails the
  // wait at once; the bound is only a hang guard: a sanitized provider on a
  // busy machine took over 10 s to listen.
  std::optional<kit::ChannelConnection> connect() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto c = kit::ChannelConnection::connect(channel); c.ok()) return std::move(*c);
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ADD_FAILURE() << "the provider ended before it listened, status " << status;
        pid = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // The next packet the provider writes to the system side.
  std::optional<std::vector<std::uint8_t>> read_packet(std::chrono::milliseconds timeout) {
    pollfd p{system_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(65536);
    auto n = ::recv(system_fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(n);
    return buffer;
  }
};

std::optional<kit::ChannelStatus> next_status(kit::ChannelConnection& c) {
  for (;;) {
    auto f = c.receive(30s);
    if (!f.ok() || !f->has_value()) return std::nullopt;
    if ((*f)->type == kit::ChannelFrameType::status) return *kit::ChannelPayloadCodec::decodeStatus((*f)->payload);
  }
}

TEST(PacketSocketProvider, StartsCarriesPacketsAnswersAndStops) {
  Provider provider;
  auto app = provider.connect();
  ASSERT_TRUE(app) << "the provider does not listen";
  auto initial = next_status(*app);
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->status, kit::ProviderStatus::disconnected);

  kit::ProviderLaunchSnapshot snapshot;
  snapshot.profileText = "rules:\n  - MATCH,DIRECT\n";
  snapshot.fakeIPCacheKey = kit::Bytes(32, 1);
  kit::ChannelStart start{kit::ProviderLaunchSnapshotCodec::startOptions(snapshot),
                          kit::TunnelProviderConfigurationCodec::encode({})};
  ASSERT_TRUE(app->send(kit::start_frame(1, start)).ok());
  auto connecting = next_status(*app);
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->status, kit::ProviderStatus::connecting);
  auto connected = next_status(*app);
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, kit::ProviderStatus::connected);
  EXPECT_TRUE(connected->connectedDate);

  // A SYN on the packet socket comes back as a SYN-ACK.
  {
    corvane::tunnel::testing::SynProbe probe;
    auto packet = probe.syn(41000, 7000);
    ASSERT_EQ(::send(provider.system_fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    bool synack = false;
    for (int i = 0; i < 20 && !synack; ++i) {
      auto out = provider.read_packet(10s);
      if (!out) break;
      synack = corvane::tunnel::testing::SynProbe::is_syn_ack(*out, 7000);
    }
    EXPECT_TRUE(synack);
  }

  // A provider message over the channel.
  ASSERT_TRUE(app->send(kit::message_frame(5, kit::ProxySelectionProviderMessageCodec::encode(
                                                  Request{Request::Select{"GLOBAL", "DIRECT"}})))
                  .ok());
  std::optional<Response> answer;
  for (int i = 0; i < 10 && !answer; ++i) {
    auto f = app->receive(30s);
    ASSERT_TRUE(f.ok() && f->has_value());
    if ((*f)->type != kit::ChannelFrameType::reply) continue;
    EXPECT_EQ((*f)->id, 5u);
    auto reply = kit::ChannelPayloadCodec::decodeReply((*f)->payload);
    ASSERT_TRUE(reply.ok() && reply->bytes);
    answer = *kit::ProxySelectionProviderMessageCodec::decodeResponse(*reply->bytes);
  }
  ASSERT_TRUE(answer);
  auto* state = std::get_if<Response::SelectionState>(&answer->kind);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state.selected, "DIRECT");

  // The command-line client, as a second application, then stops the tunnel.
  const auto out = (provider.dir.path() / "ctl.out").string();
  EXPECT_EQ(wait_exit(spawn({binary("corvane-packet-tunnel-ctl"), "--channel", provider.channel.string(), "snapshot",
                             "GLOBAL"}, -1, out)), 0);
  std::ifstream printed(out);
  std::string line;
  std::getline(printed, line);
  EXPECT_EQ(line.rfind("selected=DIRECT", 0), 0u) << line;
  EXPECT_EQ(wait_exit(spawn({binary("corvane-packet-tunnel-ctl"), "--channel", provider.channel.string(), "stop"}, -1, out)), 0);
  bool disconnected = false;
  for (int i = 0; i < 5 && !disconnected; ++i) {
    auto s = next_status(*app);
    ASSERT_TRUE(s);
    disconnected = s->status == kit::ProviderStatus::disconnected;
  }
  EXPECT_TRUE(disconnected);

  // SIGTERM ends the provider cleanly.
  ::kill(provider.pid, SIGTERM);
  EXPECT_EQ(wait_exit(provider.pid), 0);
  provider.pid = -1;
}

// The system's end of the packet socket closing (its process gone) ends
// the provider: it does not outlive the system, spinning on the hang-up.
TEST(PacketSocketProvider, EndsWhenTheSystemsEndCloses) {
  Provider provider;
  auto app = provider.connect();
  ASSERT_TRUE(app);
  ::close(provider.system_fd);
  provider.system_fd = -1;
  // Bounded only against a hang: a provider that stays is the fault.
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((ended = ::waitpid(provider.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ended, provider.pid) << "the provider did not end";
  provider.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

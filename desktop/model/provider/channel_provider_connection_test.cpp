#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "desktop/model/provider/provider_supervisor.h"
#include "desktop/model/runtime/qt_scheduler.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/core/testing.h"

namespace app {
namespace {

using testing::qt_app;
using testing::wait_until;

struct ChannelFixture {
  kit::testing::TempDir dir;
  QtScheduler scheduler;
  std::vector<pid_t> started;

  ChannelFixture() { qt_app(); }
  ~ChannelFixture() {
    for (pid_t pid : started) ::kill(pid, SIGTERM);
  }

  std::unique_ptr<ProviderSupervisor> supervisor(std::vector<std::string> script = {}) {
    auto s = std::make_unique<ProviderSupervisor>(scheduler, dir.path() / "run", dir.path() / "group");
    std::vector<std::string> args{"--channel", s->channelPath(kit::ProviderKind::packetTunnel).string()};
    args.insert(args.end(), script.begin(), script.end());
    s->setProgram(kit::ProviderKind::packetTunnel, ProviderProgram{CORVANE_FAKE_PROVIDER, args, {}});
    return s;
  }
  void remember(ChannelProviderConnection& c) {
    if (auto pid = c.providerPid()) started.push_back(*pid);
  }
};

// Waits for the session to read as disconnected and answers its last
// disconnect error.
std::optional<kit::Error> disconnect_error(ChannelProviderConnection& session) {
  std::optional<std::optional<kit::Error>> why;
  EXPECT_TRUE(wait_until([&] {
    if (session.status() != ProviderStatus::disconnected) return false;
    if (!why) session.fetchLastDisconnectError([&](std::optional<kit::Error> e) { why = e; });
    return why.has_value();
  }));
  return why ? *why : std::nullopt;
}

TEST(ChannelProviderConnection, LaunchesAProviderFollowsItAndReattachesAfterARestart) {
  ChannelFixture f;
  auto supervisor = f.supervisor();
  auto session = supervisor->connection(kit::ProviderKind::packetTunnel);
  EXPECT_FALSE(session->attached());  // nothing runs yet
  EXPECT_EQ(session->status(), ProviderStatus::disconnected);

  std::vector<ProviderStatus> seen;
  session->statusChanged.observe([&] { seen.push_back(session->status()); });
  ASSERT_TRUE(session->startTunnel({{"k", kit::to_bytes("v")}}, std::nullopt).ok());
  ASSERT_TRUE(wait_until([&] { return session->status() == ProviderStatus::connected; }));
  f.remember(*session);
  EXPECT_TRUE(session->connectedDate());
  EXPECT_EQ(seen.front(), ProviderStatus::connecting);

  // A message and its reply.
  std::optional<std::optional<kit::Bytes>> reply;
  auto request = kit::ProxySelectionProviderMessageCodec::encode(
      kit::ProxySelectionProviderRequest{kit::ProxySelectionProviderRequest::Snapshot{"Proxy"}});
  ASSERT_TRUE(session->sendProviderMessage(request, [&](std::optional<kit::Bytes> r) { reply = r; }).ok());
  ASSERT_TRUE(wait_until([&] { return reply.has_value(); }));
  ASSERT_TRUE(*reply);
  auto response = kit::ProxySelectionProviderMessageCodec::decodeResponse(**reply);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(std::get<kit::ProxySelectionProviderResponse::SelectionState>(response->kind).state.selected, "Fast");

  // The application restarts: a new supervisor attaches to the running
  // provider and learns its status from the first frame.
  auto restarted = f.supervisor();
  auto again = restarted->connection(kit::ProviderKind::packetTunnel);
  EXPECT_TRUE(again->attached());
  ASSERT_TRUE(wait_until([&] { return again->status() == ProviderStatus::connected; }));
  EXPECT_EQ(again->providerPid(), session->providerPid());

  session->stopTunnel();
  ASSERT_TRUE(wait_until([&] {
    return session->status() == ProviderStatus::disconnected && again->status() == ProviderStatus::disconnected;
  }));
  std::optional<std::optional<kit::Error>> cleanStop;
  again->fetchLastDisconnectError([&](std::optional<kit::Error> e) { cleanStop = e; });
  ASSERT_TRUE(wait_until([&] { return cleanStop.has_value(); }));
  EXPECT_FALSE(*cleanStop);

  // The provider goes away while up: disconnected, with why.
  ASSERT_TRUE(again->startTunnel({}, std::nullopt).ok());
  ASSERT_TRUE(wait_until([&] { return again->status() == ProviderStatus::connected; }));
  ::kill(*again->providerPid(), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return again->status() == ProviderStatus::disconnected && !again->attached(); }));
  std::optional<std::optional<kit::Error>> exited;
  again->fetchLastDisconnectError([&](std::optional<kit::Error> e) { exited = e; });
  ASSERT_TRUE(wait_until([&] { return exited.has_value(); }));
  ASSERT_TRUE(*exited);
  EXPECT_EQ((*exited)->code, "providerExited");
}

// A retired provider keeps carrying its tunnel and ends only once it is
// stopped; one that carries none ends at once, also for an application
// that only attached to it. A start in between keeps it.
TEST(ChannelProviderConnection, ARetiredProviderEndsOnceItCarriesNoTunnel) {
  ChannelFixture f;
  auto supervisor = f.supervisor();
  auto session = supervisor->connection(kit::ProviderKind::packetTunnel);
  ASSERT_TRUE(session->startTunnel({}, std::nullopt).ok());
  ASSERT_TRUE(wait_until([&] { return session->status() == ProviderStatus::connected; }));
  f.remember(*session);
  const pid_t pid = *session->providerPid();

  session->retire();
  // Still serving: a message gets its reply.
  std::optional<std::optional<kit::Bytes>> reply;
  auto request = kit::ProxySelectionProviderMessageCodec::encode(
      kit::ProxySelectionProviderRequest{kit::ProxySelectionProviderRequest::Snapshot{"Proxy"}});
  ASSERT_TRUE(session->sendProviderMessage(request, [&](std::optional<kit::Bytes> r) { reply = r; }).ok());
  ASSERT_TRUE(wait_until([&] { return reply.has_value(); }));
  EXPECT_TRUE(session->attached());
  EXPECT_EQ(session->status(), ProviderStatus::connected);

  // A start after the retirement keeps the provider through its stop.
  ASSERT_TRUE(session->startTunnel({}, std::nullopt).ok());
  session->stopTunnel();
  ASSERT_TRUE(wait_until([&] { return session->status() == ProviderStatus::disconnected; }));
  ASSERT_TRUE(session->startTunnel({}, std::nullopt).ok());
  ASSERT_TRUE(wait_until([&] { return session->status() == ProviderStatus::connected; }));
  EXPECT_EQ(session->providerPid(), pid);

  session->retire();
  session->stopTunnel();
  ASSERT_TRUE(wait_until([&] { return !session->attached(); }));
  EXPECT_TRUE(wait_until([&] {
    return ::kill(pid, 0) != 0 || supervisor->launchedProgramEnded(kit::ProviderKind::packetTunnel);
  }));

  // An idle provider another application run left: ended at once.
  ASSERT_TRUE(session->startTunnel({}, std::nullopt).ok());
  ASSERT_TRUE(wait_until([&] { return session->status() == ProviderStatus::connected; }));
  f.remember(*session);
  session->stopTunnel();
  ASSERT_TRUE(wait_until([&] { return session->status() == ProviderStatus::disconnected; }));
  auto restarted = f.supervisor();
  auto again = restarted->connection(kit::ProviderKind::packetTunnel);
  ASSERT_TRUE(again->attached());
  restarted->retireIdleProviders();
  EXPECT_TRUE(wait_until([&] { return !again->attached() && !session->attached(); }));
}

TEST(ChannelProviderConnection, AFailedStartLeavesItsDisconnectError) {
  ChannelFixture f;
  auto supervisor = f.supervisor({"--fail-start", "engineFailed"});
  auto session = supervisor->connection(kit::ProviderKind::packetTunnel);
  ASSERT_TRUE(session->startTunnel({}, std::nullopt).ok());
  ASSERT_TRUE(wait_until([&] { return session->attached(); }));
  f.remember(*session);
  auto why = disconnect_error(*session);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, "engineFailed");
}

TEST(ChannelProviderConnection, AProgramThatIsNotThereFailsTheStart) {
  ChannelFixture f;
  ProviderSupervisor supervisor(f.scheduler, f.dir.path() / "run", f.dir.path() / "group");
  supervisor.setProgram(kit::ProviderKind::packetTunnel, ProviderProgram{f.dir.path() / "missing", {}, {}});
  auto session = supervisor.connection(kit::ProviderKind::packetTunnel);
  auto started = session->startTunnel({}, std::nullopt);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "providerLaunchFailed");
  EXPECT_EQ(session->status(), ProviderStatus::disconnected);
}

// A launched program that ends without ever listening fails the start at
// once, not after the whole launch wait.
TEST(ChannelProviderConnection, AProgramThatEndsBeforeListeningFailsTheStartAtOnce) {
  ChannelFixture f;
  ProviderSupervisor supervisor(f.scheduler, f.dir.path() / "run", f.dir.path() / "group");
  supervisor.setProgram(kit::ProviderKind::packetTunnel, ProviderProgram{"/bin/false", {}, {}});
  auto session = supervisor.connection(kit::ProviderKind::packetTunnel);
  ASSERT_TRUE(session->startTunnel({}, std::nullopt).ok());
  EXPECT_EQ(session->status(), ProviderStatus::connecting);
  auto why = disconnect_error(*session);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, "providerUnavailable");
}

// A provider started detached holds none of its starter's standard streams:
// a starter that reads them (a script's pipe, `$(...)`) sees their end as
// soon as it is done itself, and the provider never writes into a pipe or a
// terminal that went away with the starter. Its log has a file of its own.
TEST(ProviderSupervisor, ADetachedProgramHoldsNoneOfItsStartersStreams) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  // The starter's stdout and stderr are the pipe while it starts the program.
  ::dup2(out[1], 1);
  ::dup2(out[1], 2);
  auto pid = spawn_detached(ProviderProgram{"/bin/sleep", {"600"}, {}});
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error().description;
  for (int fd : {0, 1, 2}) {
    std::error_code ec;
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << "fd " << fd;
  }
  pollfd end{out[0], POLLIN, 0};
  const bool ended = ::poll(&end, 1, 10000) == 1;
  EXPECT_TRUE(ended) << "the program still holds the starter's pipe";
  char c = 0;
  if (ended) EXPECT_EQ(::read(out[0], &c, 1), 0);
  ::close(out[0]);
  ::kill(*pid, SIGTERM);
}

}  // namespace
}  // namespace app

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "transparent-proxy/linux_platform.h"

namespace corvane::transparent {
namespace {

// A loopback listener and a connected client socket of this process:
// the claimed flow as the provider sees it (the client's endpoint, the
// original destination).
struct LoopbackPair {
  int listener = -1;
  std::uint16_t port = 0;

  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackPair() { ::close(listener); }

  // A client socket connected to the listener; its endpoint in `client`.
  int connect(FlowEndpoint& client) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    client = FlowEndpoint{"127.0.0.1", ntohs(a.sin_port), FlowEndpoint::Transport::tcp};
    return fd;
  }
  FlowEndpoint destination() const { return FlowEndpoint{"127.0.0.1", port, FlowEndpoint::Transport::tcp}; }
};

TEST(SocketOwnerTest, TheClientOfAFlowIsFoundByItsEndpoints) {
  LoopbackPair pair;
  FlowEndpoint client;
  int fd = pair.connect(client);
  ASSERT_GE(fd, 0);
  FlowSource source = find_socket_owner(client, pair.destination());
  EXPECT_EQ(source.pid, ::getpid());
  EXPECT_EQ(source.executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
  // The listener's side of the pair is no client of this flow.
  EXPECT_EQ(find_socket_owner(FlowEndpoint{"127.0.0.1", 1, FlowEndpoint::Transport::tcp}, std::nullopt).pid,
            std::nullopt);
  ::close(fd);
}

// The provider runs as the user with its own group as its effective group
// (the kernel rules leave that group's sockets alone) and no capability to
// read other processes; the app is the same user in the user's group. The
// owner is still found.
TEST(SocketOwnerTest, TheProviderInItsOwnGroupFindsTheUsersApp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take the user's and the provider's identities";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kUserGroup = 65534;
  constexpr gid_t kProviderGroup = 3838;
  LoopbackPair pair;
  int ready[2], hold[2], answer[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(answer), 0);

  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    for (int fd : {ready[0], hold[1], answer[0], answer[1]}) ::close(fd);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUserGroup, kUserGroup, kUserGroup) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(2);
    // A program the user starts is dumpable; a changed identity is not.
    ::prctl(PR_SET_DUMPABLE, 1);
    FlowEndpoint client;
    if (pair.connect(client) < 0) ::_exit(3);
    const std::uint16_t port = client.port;
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
    char c;
    (void)::read(hold[0], &c, 1);  // until the test is done
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  std::uint16_t client_port = 0;
  ASSERT_EQ(::read(ready[0], &client_port, sizeof client_port), static_cast<ssize_t>(sizeof client_port));

  const pid_t provider = ::fork();
  ASSERT_GE(provider, 0);
  if (provider == 0) {
    ::close(answer[0]);
    ::close(hold[1]);
    // As the program sets itself up; taking the user's id ends root's
    // capabilities.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUserGroup, kProviderGroup, kUserGroup) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(2);
    FlowSource source =
        find_socket_owner(FlowEndpoint{"127.0.0.1", client_port, FlowEndpoint::Transport::tcp}, pair.destination());
    const pid_t found = source.pid.value_or(0);
    const bool executable = !source.executablePath.empty();
    const bool still_own_group = ::getegid() == kProviderGroup && ::setfsgid(static_cast<gid_t>(-1)) == kProviderGroup;
    const int out[3] = {found, executable ? 1 : 0, still_own_group ? 1 : 0};
    (void)::write(answer[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(answer[1]);
  int out[3] = {0, 0, 0};
  const ssize_t got = ::read(answer[0], out, sizeof out);
  int status = 0;
  ::waitpid(provider, &status, 0);
  ::close(hold[1]);
  ::waitpid(app, nullptr, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof out)) << "provider child status " << status;
  EXPECT_EQ(out[0], app);
  EXPECT_EQ(out[1], 1) << "the app's executable";
  EXPECT_EQ(out[2], 1) << "the provider's sockets keep its group after the lookup";
  ::close(ready[0]);
  ::close(answer[0]);
}

}  // namespace
}  // namespace corvane::transparent

// The relay between a connection of the tun (the user-space stack's end
// toward an application, here the kernel's TCP in a private namespace) and
// its remote, when the remote fails.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "skarn-lib/app/dispatcher/copy_bidirectional.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/tun/tun_stream.h"
#include "skarn-netstack/testing/tun_harness.h"

namespace skarn::app::dispatcher {
namespace {

namespace ip = boost::asio::ip;
using netstack::testing::StackPump;
using netstack::testing::TunNamespace;

// Each accepted connection is relayed to a remote that sends `answer` and
// resets, so the relay's read of the remote fails after it.
StackPump::Serve relay_to_a_resetting_remote(std::string answer) {
  return [answer](asio::io_context& io, netstack::TcpListener& listener) {
    asio::co_spawn(
        io,
        [&io, &listener, answer]() -> asio::awaitable<void> {
          while (auto accepted = co_await listener.accept()) {
            auto relay = [&io, answer](netstack::TcpStream stream) -> asio::awaitable<void> {
              auto [near, far] = proxy::loopback_tcp_pair(io);
              asio::write(far, asio::buffer(answer));
              far.set_option(ip::tcp::socket::linger(true, 0));
              far.close();
              proxy::tun::TunStream local(std::move(stream));
              TrackedStream remote(std::make_unique<proxy::SocketStream>(std::move(near)));
              const CopyTimeouts timeouts{.idle_after_first_end = std::chrono::seconds(60)};
              co_await copy_bidirectional(local, remote, 64 * 1024, timeouts);
            };
            asio::co_spawn(io, relay(std::move(*accepted)), asio::detached);
          }
        },
        asio::detached);
  };
}

// The application keeps sending (an upload that reads no answer before it
// is done) while it reads: it must learn that the connection is over, as
// it does from a kernel socket the relay closes, instead of waiting on a
// window that never opens again; what the remote answered before it failed
// reaches it first.
TEST(TunRelay, ARemoteThatFailsEndsTheApplicationsConnection) {
  const std::string why = netstack::testing::namespaces_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << "tun relay test skipped: " << why;
  if (netstack::testing::run_command("command -v python3").status != 0) GTEST_SKIP() << "python3 not installed";
  // Reads what comes until the end, then gives the upload 20 s (its socket
  // waits 30) to learn of it too.
  const std::string client =
      "import socket, threading\n"
      "s = socket.create_connection(('203.0.113.77', 7070), timeout=30)\n"
      "def upload():\n"
      "    try:\n"
      "        while True:\n"
      "            s.sendall(b'u' * 65536)\n"
      "    except OSError:\n"
      "        pass\n"
      "sender = threading.Thread(target=upload, daemon=True)\n"
      "sender.start()\n"
      "got = b''\n"
      "try:\n"
      "    while True:\n"
      "        b = s.recv(65536)\n"
      "        if not b:\n"
      "            break\n"
      "        got += b\n"
      "except OSError:\n"
      "    pass\n"
      "sender.join(20)\n"
      "print('still open' if sender.is_alive() else 'ended', got.decode(), end='')\n";
  const std::string script = fmt::format("/tmp/skarn-tun-relay-{}.py", ::getpid());
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(client.c_str(), f);
    std::fclose(f);
  }
  for (const std::string answer : {"", "an answer before the reset"}) {
    SCOPED_TRACE(answer);
    std::string error;
    auto ns = TunNamespace::create("tr", &error);
    ASSERT_TRUE(ns) << error;
    StackPump pump(ns->tun_fd(), relay_to_a_resetting_remote(answer));
    auto run = ns->exec("python3 " + script);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "ended " + answer);
  }
  std::remove(script.c_str());
}

}  // namespace
}  // namespace skarn::app::dispatcher

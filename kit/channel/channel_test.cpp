/*
 * Drives the payload codecs, the connection, the listener and the default path through their
 * public interface, with real kernel sockets underneath. Connection tests use the two ends of a
 * socketpair in one process, while listener tests bind a path in a temporary directory and connect
 * to it. A second thread runs where one side could block the other, and the test of another user's
 * peer forks a child, because a process has to give up root to play that part. Failures are told
 * apart by the error code.
 */
#include "kit/channel/channel_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "kit/core/testing.h"

namespace kit {
namespace {

using namespace std::chrono_literals;

// Both ends go through adopt, so the peer check runs here too; it passes because the peer is this
// same process. Each connection takes over one descriptor, so the tests close neither by hand.
std::pair<ChannelConnection, ChannelConnection> connected_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto a = ChannelConnection::adopt(fds[0]);
  auto b = ChannelConnection::adopt(fds[1]);
  return {std::move(a).value(), std::move(b).value()};
}

TEST(ChannelPayloads, RoundTrip) {
  ChannelStart start{{{"com.corvane.launch-snapshot", to_bytes("snapshot")}, {"other", {}}}, to_bytes("CVPC...")};
  EXPECT_EQ(*ChannelPayloadCodec::decodeStart(ChannelPayloadCodec::encode(start)), start);
  ChannelStart bare;
  EXPECT_EQ(*ChannelPayloadCodec::decodeStart(ChannelPayloadCodec::encode(bare)), bare);
  EXPECT_EQ(*ChannelPayloadCodec::decodeStop(ChannelPayloadCodec::encode(ChannelStop{1})), ChannelStop{1});
  // The date carries 123 ms beyond the whole second, so an encoding that kept only seconds would
  // fail the comparison. The second status has no date and must come back without one.
  for (auto status : {ChannelStatus{ProviderStatus::connected, date_from_unix_ms(1700000000123)},
                      ChannelStatus{ProviderStatus::disconnecting, std::nullopt}})
    EXPECT_EQ(*ChannelPayloadCodec::decodeStatus(ChannelPayloadCodec::encode(status)), status);
  // An empty answer and no answer at all are different replies and have to stay so across the
  // encoding.
  for (auto reply : {ChannelReply{to_bytes("answer")}, ChannelReply{Bytes{}}, ChannelReply{std::nullopt}})
    EXPECT_EQ(*ChannelPayloadCodec::decodeReply(ChannelPayloadCodec::encode(reply)), reply);
  for (auto error : {ChannelDisconnectError{make_error("engineFailed", "The protocol engine failed: x")},
                     ChannelDisconnectError{}})
    EXPECT_EQ(*ChannelPayloadCodec::decodeDisconnectError(ChannelPayloadCodec::encode(error)), error);
}

TEST(ChannelPayloads, RefuseForeignBytes) {
  auto status = ChannelPayloadCodec::encode(ChannelStatus{ProviderStatus::connected, std::nullopt});
  EXPECT_FALSE(ChannelPayloadCodec::decodeStart(status).ok());  // another magic
  EXPECT_FALSE(ChannelPayloadCodec::decodeStatus(Bytes{}).ok());
  // A status number outside the table.
  Bytes out_of_range = status;
  // The highest raw value provider_status_from_raw takes is 5, so 9 names no status.
  out_of_range.back() = 9;
  EXPECT_EQ(ChannelPayloadCodec::decodeStatus(out_of_range).error().code, "malformed");
  EXPECT_FALSE(ChannelPayloadCodec::decodeStop(Bytes(status.begin(), status.begin() + 3)).ok());
}

TEST(ChannelConnection, FramesKeepTheirBoundariesAndLargeFramesAreFragmented) {
  auto [app, provider] = connected_pair();
  // 3 * 61440 + 17 = 184337 bytes, so the frame cannot fit in three chunks of kFragmentBytes and
  // does not end on a chunk boundary.
  Bytes big(3 * ChannelConnection::kFragmentBytes + 17);
  // The values run 0, 7, 14 and so on, wrapping at 256 (byte 37 is 259 - 256 = 3), so a byte lost
  // or added inside the data shifts the pattern.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Sending happens on its own thread because a send can block once the socket buffer is full, and
  // the large frame needs this thread to read meanwhile. The capture names app explicitly since it
  // is a structured binding.
  std::thread writer([&, &app = app] {
    ASSERT_TRUE(app.send(message_frame(7, to_bytes("one"))).ok());
    ASSERT_TRUE(app.send(message_frame(8, {})).ok());
    ASSERT_TRUE(app.send(start_frame(9, ChannelStart{{{"k", big}}, std::nullopt})).ok());
  });
  auto first = provider.receive(2s);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, message_frame(7, to_bytes("one")));
  // A frame without payload still travels as a five-byte header, so it cannot be taken for the
  // zero-length read that marks a closed peer.
  auto empty = provider.receive(2s);
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ((*empty)->id, 8u);
  EXPECT_TRUE((*empty)->payload.empty());
  auto large = provider.receive(2s);
  writer.join();
  ASSERT_TRUE(large.ok() && large->has_value());
  EXPECT_EQ((*large)->type, ChannelFrameType::start);
  auto start = ChannelPayloadCodec::decodeStart((*large)->payload);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->options.at("k"), big);
}

TEST(ChannelConnection, TimeoutDrainAndClose) {
  auto [app, provider] = connected_pair();
  // Running out of time is not an error: the result is ok and holds no frame.
  auto nothing = provider.receive(10ms);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  auto idle = provider.drain();
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(idle->frames.empty());
  EXPECT_FALSE(idle->closed);

  // Both frames are queued before the sending end is destroyed. The kernel keeps queued datagrams
  // readable after that, so one drain has to return the two frames and report the close as well.
  ASSERT_TRUE(app.send(status_frame({ProviderStatus::connecting, std::nullopt})).ok());
  ASSERT_TRUE(app.send(reply_frame(3, {to_bytes("r")})).ok());
  { auto gone = std::move(app); }
  auto drained = provider.drain();
  ASSERT_TRUE(drained.ok());
  ASSERT_EQ(drained->frames.size(), 2u);
  EXPECT_EQ(drained->frames[1].id, 3u);
  EXPECT_TRUE(drained->closed);
  EXPECT_EQ(provider.receive(10ms).error().code, "channelClosed");
  EXPECT_EQ(provider.send(message_frame(1, {})).error().code, "channelClosed");
}

TEST(ChannelConnection, DatagramsThatBreakTheFramingAreRefused) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
  };
  // Byte 0 is the type and the next four are the id. 0x84 is type 4 with the 0x80 bit, so it
  // leaves an unfinished frame of type 4 and id 1; the datagram after it changes the id to 2 or
  // the type to 5, and neither may be joined to it.
  const std::vector<Case> cases = {
      {"short header", {Bytes{4, 0, 0}}},
      {"unknown type", {Bytes{9, 0, 0, 0, 1}}},
      {"fragment of another frame", {Bytes{0x84, 0, 0, 0, 1, 'a'}, Bytes{4, 0, 0, 0, 2, 'b'}}},
      {"fragment of another type", {Bytes{0x84, 0, 0, 0, 1, 'a'}, Bytes{5, 0, 0, 0, 1, 'b'}}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    auto reader = ChannelConnection::adopt(fds[0]).value();
    // The bytes are written straight to the socket, since ChannelConnection::send builds its own
    // headers from a frame.
    for (const auto& d : c.datagrams) ASSERT_EQ(::send(fds[1], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    Result<std::optional<ChannelFrame>> got = std::optional<ChannelFrame>{};
    // Stops at the first error. One receive may take in several datagrams while it waits for a
    // whole frame, so there can be fewer calls than datagrams.
    for (std::size_t i = 0; i < c.datagrams.size() && got.ok(); ++i) got = reader.receive(1s);
    EXPECT_FALSE(got.ok()) << c.name;
    if (!got.ok()) EXPECT_EQ(got.error().code, "malformed") << c.name;
    ::close(fds[1]);
  }
}

TEST(ChannelListener, ServesReplacesStaleSocketsAndRefusesOccupiedPaths) {
  testing::TempDir dir;
  // The test makes neither "run" nor "corvane", so listen has to create the missing directories
  // itself.
  const auto path = dir.path() / "run" / "corvane" / "packet-tunnel.sock";
  {
    auto listener = ChannelListener::listen(path);
    ASSERT_TRUE(listener.ok()) << listener.error().description;
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::thread server([&] {
      auto peer = listener->accept();
      ASSERT_TRUE(peer.ok());
      auto frame = peer->receive(2s);
      ASSERT_TRUE(frame.ok() && frame->has_value());
      ASSERT_TRUE(peer->send(reply_frame((*frame)->id, {to_bytes("pong")})).ok());
    });
    auto app = ChannelConnection::connect(path);
    ASSERT_TRUE(app.ok()) << app.error().description;
    // Both ends live in this process, so the peer's pid is our own.
    EXPECT_EQ(app->peer_pid(), ::getpid());
    ASSERT_TRUE(app->send(message_frame(42, to_bytes("ping"))).ok());
    auto reply = app->receive(2s);
    server.join();
    ASSERT_TRUE(reply.ok() && reply->has_value());
    EXPECT_EQ((*reply)->id, 42u);
    EXPECT_EQ(ChannelPayloadCodec::decodeReply((*reply)->payload)->bytes, to_bytes("pong"));
    EXPECT_EQ(ChannelListener::listen(path).error().code, "channelInUse");
    // That probe is still waiting in the accept queue. It has to be taken here, or the accept
    // below would return it instead of "channelClosed".
    EXPECT_TRUE(listener->accept().ok());  // the probe of the refused listen

    // Either order passes: an accept already blocked is woken, and one called after the close
    // gives the same code.
    std::thread closer([&] { listener->close(); });
    EXPECT_EQ(listener->accept().error().code, "channelClosed");
    closer.join();
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // A socket file left by a provider that died is replaced.
  int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // bind creates the socket file and closing the descriptor does not remove it, which leaves a
  // path that nobody listens on.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  // The listener is a temporary, so it is gone at the end of this statement and its socket file
  // with it. That frees the path for the plain file written next.
  EXPECT_TRUE(ChannelListener::listen(path).ok());

  // A path that is not a socket is never removed.
  { std::ofstream(path.string()) << "data"; }
  EXPECT_EQ(ChannelListener::listen(path).error().code, "channelPathOccupied");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(ChannelConnection::connect(dir.path() / "none.sock").error().code, "channelUnavailable");
}

TEST(ChannelListener, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir;
  const auto path = dir.path() / "corvane" / "packet-tunnel.sock";
  auto listener = ChannelListener::listen(path);
  ASSERT_TRUE(listener.ok());
  // Open the way for the other user so that only the credential check stands.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.parent_path().c_str(), 0755);
  ::chmod(path.c_str(), 0777);
  testing::CapturedLog log;
  pid_t child = ::fork();
  if (child == 0) {
    // The child leaves through _exit on each path, so it never runs the destructors of the
    // listener and directory it shares with the parent. Status 2 means the user could not be
    // changed, 3 that it connected, 4 that it did not.
    if (::setuid(65534) != 0) ::_exit(2);
    auto app = ChannelConnection::connect(path);
    if (app.ok()) ::_exit(3);  // the provider is root: the app accepts it
    ::_exit(4);
  }
  // The refused peer is closed and accept keeps waiting for the next one.
  std::thread closer([&] {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    listener->close();
  });
  // The refused peer must not surface as a result of accept, neither as a connection nor as an
  // error; the only outcome is the one caused by the close.
  EXPECT_EQ(listener->accept().error().code, "channelClosed");
  closer.join();
  EXPECT_TRUE(log.contains("stage=channel peerRefused"));
}

TEST(ChannelPaths, DefaultPathLivesUnderTheRuntimeDirectory) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards the pointer only
  // tells whether the variable was set, so an unset one is removed again and not left empty.
  std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(default_channel_path(ProviderKind::packetTunnel)->string(), "/run/user/1000/corvane/packet-tunnel.sock");
  EXPECT_EQ(default_channel_path(ProviderKind::transparentProxy)->string(),
            "/run/user/1000/corvane/transparent-proxy.sock");
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(default_channel_path(ProviderKind::packetTunnel).error().code, "runtimeDirectoryUnavailable");
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace kit

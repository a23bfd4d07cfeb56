#include "skarn-lib/app/dispatcher/copy_bidirectional.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "skarn-lib/proxy/peeked_stream.h"
#include "skarn-lib/app/dispatcher/relay_buffers.h"
#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/app/dispatcher/tracked.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/inbound/granted_stream.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/pipe_stream.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::app::dispatcher {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 251);
  return s;
}

// Blocking peer work on a socket's descriptor, on a thread of its own.
void send_all_then_shut(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

std::string receive_to_end(int fd) {
  std::string got;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A socket behind memory of its own that it lends, as the user-space
// stack's streams do: reads land in `in` and are lent from there in small
// parts, writes are lent room in `out` that a commit sends on.
class LendingStream final : public proxy::ProxyStream {
 public:
  explicit LendingStream(std::unique_ptr<proxy::SocketStream> inner) : inner_(std::move(inner)) {}

  asio::awaitable<proxy::IoResult> read_some(asio::mutable_buffer b) override { return inner_->read_some(b); }
  asio::awaitable<proxy::IoResult> write_some(asio::const_buffer b) override { return inner_->write_some(b); }
  asio::awaitable<proxy::ErrorCode> shutdown() override { return inner_->shutdown(); }
  void cancel() override { inner_->cancel(); }

  bool lends_memory() const override { return true; }
  // Lends what it holds in runs of at most 1000 bytes, as the stack lends
  // one run per packet.
  asio::awaitable<proxy::LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs) override {
    if (in_at_ == in_n_) {
      auto r = co_await inner_->read_some(asio::buffer(in_));
      if (r.ec) co_return proxy::LentRuns{r.ec, 0};
      in_at_ = 0;
      in_n_ = r.n;
    }
    std::size_t count = 0;
    for (std::size_t at = in_at_; at < in_n_ && count < runs.size(); at += 1000) {
      runs[count++] = {in_.data() + at, std::min<std::size_t>(1000, in_n_ - at)};
    }
    co_return proxy::LentRuns{{}, count};
  }
  void release_read(std::size_t n) override { in_at_ += n; }
  asio::awaitable<proxy::LentBytes<std::uint8_t>> write_lent() override {
    co_return proxy::LentBytes<std::uint8_t>{{}, {out_.data(), out_.size()}};
  }
  // Sends at once, blocking: enough for a test whose peer reads on a thread.
  void commit_write(std::size_t n) override {
    asio::write(inner_->socket(), asio::buffer(out_.data(), n));
  }

 private:
  std::unique_ptr<proxy::SocketStream> inner_;
  std::array<std::uint8_t, 3000> in_{};
  std::array<std::uint8_t, 5000> out_{};
  std::size_t in_at_ = 0, in_n_ = 0;
};

// client <-> [local | relay | tracked remote] <-> server, on loopback. The
// local end is plain (spliced), a replaying stream (copied, or its replay
// handed on and the socket under it spliced, as the dispatcher does), one that
// lends its memory (moved in place) or a replaying one over that (the
// replayed bytes lent first, then moved in place). Or the remote end lends
// (through the chained and the tracked wrapper, as an outbound's stream
// that keeps its bytes in memory of its own): the relay reads the
// download from it and writes the upload into it in place.
// The listener a Granted rig's client logged in at.
const proxy::inbound::ListenerKey kGrantedAt{"proxy", session::SocketAddr(ip::make_address("127.0.0.1"), 1)};

struct RelayRig {
  enum class Path { Splice, Copy, ReplayedSplice, Lent, ReplayedLent, Granted, RemoteLent };

  asio::io_context ioc;
  std::shared_ptr<StatisticsManager> manager = StatisticsManager::create_without_ticker();
  ip::tcp::socket client{ioc}, server{ioc};
  std::shared_ptr<proxy::ProxyStream> local;
  std::unique_ptr<TrackedStream> remote;
  proxy::SocketStream* local_socket = nullptr;
  proxy::SocketStream* remote_socket = nullptr;
  int local_fd = -1;  // the relay's socket toward the client

  explicit RelayRig(Path path, std::vector<std::uint8_t> replayed = {}) {
    auto [lc, ls] = proxy::loopback_tcp_pair(ioc);
    auto [rc, rs] = proxy::loopback_tcp_pair(ioc);
    client = std::move(lc);
    server = std::move(rs);
    local_fd = ls.native_handle();
    auto plain = std::make_unique<proxy::SocketStream>(std::move(ls));
    if (path == Path::Lent) {
      local = std::make_shared<LendingStream>(std::move(plain));
    } else if (path == Path::ReplayedLent) {
      local = std::make_shared<proxy::PeekedStream>(std::move(replayed), std::make_unique<LendingStream>(std::move(plain)));
    } else if (path == Path::Copy || path == Path::ReplayedSplice) {
      if (replayed.empty()) replayed = {'!'};
      local = std::make_shared<proxy::PeekedStream>(std::move(replayed), std::move(plain));
    } else if (path == Path::Granted) {
      local = std::make_shared<proxy::inbound::GrantedStream>(std::move(plain), ioc.get_executor(), kGrantedAt,
                                                              proxy::inbound::GrantedUser::of("alice", "pw"));
    } else {
      local = std::move(plain);
    }
    auto remote_plain = std::make_unique<proxy::SocketStream>(std::move(rc));
    if (path == Path::RemoteLent) {
      proxy::ProxyStreamPtr chained =
          std::make_unique<proxy::ChainedStream>(std::make_unique<LendingStream>(std::move(remote_plain)));
      remote = std::make_unique<TrackedStream>(std::move(chained));
    } else {
      remote = std::make_unique<TrackedStream>(std::move(remote_plain));
    }
    session::Session s;
    s.destination = *session::SocksAddr::domain("example.org", 80);
    runtime::sync_wait(ioc, remote->register_tracking(s, manager, std::nullopt, local));
    local_socket = path == Path::ReplayedSplice ? socket_behind_replay(*local) : plain_socket_of(*local);
    remote_socket = plain_socket_of(remote->inner());
  }

  // Set when the relay that start() began has returned.
  bool ended = false;
  CopyOutcome outcome;
  void start() { asio::co_spawn(ioc, run_to_end(), asio::detached); }
  asio::awaitable<void> run_to_end() {
    outcome = co_await relay(CopyTimeouts{});
    ended = true;
  }

  // Downloads count as the client takes them (a splice relay always
  // counts so), as the dispatcher has it; else as the relay reads them.
  void count_downloads_on_delivery() {
    remote->count_downloads_on_delivery();
    delivered = [t = remote.get()](std::uint64_t n) { t->count_download(n); };
  }
  std::function<void(std::uint64_t)> delivered;

  asio::awaitable<CopyOutcome> relay(CopyTimeouts timeouts) {
    if (local_socket && remote_socket) {
      return splice_bidirectional(*local, *local_socket, *remote, *remote_socket, timeouts);
    }
    return copy_bidirectional(*local, *remote, 65536, timeouts, delivered);
  }
};

using Path = RelayRig::Path;

const char* name_of(Path path) {
  switch (path) {
    case Path::Splice: return "splice";
    case Path::Copy: return "copy";
    case Path::ReplayedSplice: return "replayed, then spliced";
    case Path::Lent: return "lent";
    case Path::ReplayedLent: return "replayed, then lent";
    case Path::Granted: return "granted";
    case Path::RemoteLent: return "remote lent";
  }
  return "";
}

TEST(Relay, MovesAndCountsEveryByteBothWays) {
  for (const Path path :
       {Path::Splice, Path::Copy, Path::ReplayedSplice, Path::Lent, Path::ReplayedLent, Path::RemoteLent}) {
    const char* what = name_of(path);
    RelayRig rig(path, {'h', 'i'});
    EXPECT_EQ(rig.local_socket != nullptr,
              path == Path::Splice || path == Path::ReplayedSplice || path == Path::RemoteLent)
        << what;
    EXPECT_EQ(rig.remote_socket != nullptr, path != Path::RemoteLent) << what;
    EXPECT_EQ(rig.local->lends_memory(), path == Path::Lent || path == Path::ReplayedLent) << what;
    EXPECT_EQ(rig.remote->lends_memory(), path == Path::RemoteLent) << what;
    const std::string up = pattern(3 << 20, 'a'), down = pattern(5 << 20, 'k');
    std::string got_up, got_down;
    std::thread client_out([&] { send_all_then_shut(rig.client.native_handle(), up); });
    std::thread client_in([&] { got_down = receive_to_end(rig.client.native_handle()); });
    std::thread server_out([&] { send_all_then_shut(rig.server.native_handle(), down); });
    std::thread server_in([&] { got_up = receive_to_end(rig.server.native_handle()); });
    auto outcome = runtime::sync_wait(rig.ioc, rig.relay(CopyTimeouts{}));
    for (auto* t : {&client_out, &client_in, &server_out, &server_in}) t->join();

    const bool replays = path == Path::Copy || path == Path::ReplayedSplice || path == Path::ReplayedLent;
    const std::string sent_up = replays ? "hi" + up : up;
    EXPECT_EQ(outcome.failed, CopyOutcome::Side::None) << what << ": " << outcome.error;
    EXPECT_TRUE(got_up == sent_up) << what << ": " << got_up.size() << " of " << sent_up.size();
    EXPECT_TRUE(got_down == down) << what << ": " << got_down.size() << " of " << down.size();
    EXPECT_EQ(outcome.local_to_remote, sent_up.size()) << what;
    EXPECT_EQ(outcome.remote_to_local, down.size()) << what;
    EXPECT_EQ(rig.remote->tracker()->upload.load(), sent_up.size()) << what;
    EXPECT_EQ(rig.remote->tracker()->download.load(), down.size()) << what;
    EXPECT_EQ(rig.manager->upload_total(), sent_up.size()) << what;
    EXPECT_EQ(rig.manager->download_total(), down.size()) << what;
  }
  // The leases went back to this thread's pools: a spliced relay used pipes
  // only, a copied one buffers.
  EXPECT_GE(pooled_relay_pipes(), 1u);
  EXPECT_GE(pooled_relay_buffers(), 1u);
}

TEST(Relay, IdleTimeOutEndsBothDirections) {
  for (const Path path :
       {Path::Splice, Path::Copy, Path::ReplayedSplice, Path::Lent, Path::ReplayedLent, Path::RemoteLent}) {
    const char* what = name_of(path);
    RelayRig rig(path, {'x'});
    const auto start = std::chrono::steady_clock::now();
    auto outcome = runtime::sync_wait(rig.ioc, rig.relay(CopyTimeouts{.idle = 100ms}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.failed, CopyOutcome::Side::None) << what << ": " << outcome.error;
    EXPECT_GE(took, 90ms) << what;  // ending at all is the time-out's doing: nothing else ends it
    // Both writers were shut down: each far end reads its end of stream.
    const std::string at_server = receive_to_end(rig.server.native_handle());
    const bool replays = path == Path::Copy || path == Path::ReplayedSplice || path == Path::ReplayedLent;
    EXPECT_EQ(at_server, replays ? "x" : "") << what;
    EXPECT_EQ(receive_to_end(rig.client.native_handle()), "") << what;
  }
}

// Downloads count as the client takes them on a connection that stays
// open and goes quiet between bursts: once all arrived, the delivery
// watcher waits for news, and the next burst's writes must wake it.
TEST(Relay, DownloadsCountAsTakenBetweenQuietSpells) {
  for (const Path path : {Path::Splice, Path::Copy, Path::RemoteLent}) {
    const char* what = name_of(path);
    RelayRig rig(path);
    rig.count_downloads_on_delivery();
    rig.start();
    rig.ioc.restart();  // the registration ran it to the end
    std::thread io([&] { rig.ioc.run(); });
    auto* tracker = rig.remote->tracker().get();
    const std::string burst = pattern(256 << 10, 'q');
    std::uint64_t total = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(::send(rig.server.native_handle(), burst.data(), burst.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(burst.size()))
          << what;
      total += burst.size();
      std::size_t got = 0;
      char buf[16384];
      while (got < burst.size()) {
        const ssize_t n = ::recv(rig.client.native_handle(), buf, sizeof(buf), 0);
        ASSERT_GT(n, 0) << what;
        got += static_cast<std::size_t>(n);
      }
      EXPECT_TRUE(wait_until([&] { return tracker->download.load() == total; }, 20s))
          << what << ": burst " << i << " counted " << tracker->download.load() << " of " << total;
    }
    ::shutdown(rig.server.native_handle(), SHUT_WR);
    ::shutdown(rig.client.native_handle(), SHUT_WR);
    io.join();
    EXPECT_TRUE(rig.ended) << what;
    EXPECT_EQ(rig.outcome.failed, CopyOutcome::Side::None) << what << ": " << rig.outcome.error;
    EXPECT_EQ(tracker->download.load(), total) << what;
  }
}

// A close on request ends the relay at once, even while its download waits
// on a client that reads nothing and its upload waits on the client.
// Not through the lending stream: its commit sends on blocking, so a client
// that reads nothing stops the whole loop there, where the stack's streams
// commit into their ring and never wait.
TEST(Relay, CloseByIdEndsItWhileTheClientReadsNothing) {
  for (const Path path : {Path::Splice, Path::Copy, Path::RemoteLent}) {
    const char* what = name_of(path);
    RelayRig rig(path);
    std::atomic<bool> stop{false};
    std::thread server_out([&] {
      const std::string chunk(65536, 'z');
      while (!stop && ::send(rig.server.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    rig.start();
    const auto id = rig.remote->tracker()->id;
    auto* tracker = rig.remote->tracker().get();
    std::thread closer([&] {
      // The client's buffers fill up, then the relay's write to it waits.
      wait_until([&] { return tracker->download.load() >= (1u << 20); }, 5s);
      std::this_thread::sleep_for(20ms);
      rig.manager->close(id);
    });
    rig.ioc.restart();  // the registration ran it to the end
    rig.ioc.run_for(10s);
    closer.join();
    EXPECT_TRUE(rig.ended) << what << ": the relay went on after the close";
    EXPECT_NE(rig.outcome.failed, CopyOutcome::Side::None) << what;
    EXPECT_EQ(rig.manager->connection_count(), 0u) << what;
    stop = true;
    ::shutdown(rig.server.native_handle(), SHUT_RDWR);
    rig.remote.reset();
    server_out.join();
  }
}

// Bytes a socket holds that it has not sent yet.
int unsent_of(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

// Toward a client that reads nothing, a spliced relay's socket holds little
// it has not sent: the rest of the download waits upstream (in the relay's
// pipe and the server's socket), so the client's window updates later find
// little queued to send on them, and a stalled connection holds little.
TEST(Relay, HoldsLittleUnsentTowardAClientThatReadsNothing) {
  for (const Path path : {Path::Splice, Path::ReplayedSplice}) {
    const char* what = name_of(path);
    RelayRig rig(path);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    const int server_fd = rig.server.native_handle();
    std::thread server_out([&] {
      const std::string chunk(65536, 'z');
      while (!stop && ::send(server_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) sent += chunk.size();
    });
    rig.start();
    int most_unsent = 0;
    bool stalled = false;
    std::thread checker([&] {
      // Until the whole way is stalled: the server sends nothing more over
      // a few looks while its socket holds bytes it cannot send.
      std::uint64_t last = 0;
      int still = 0;
      stalled = wait_until(
          [&] {
            most_unsent = std::max(most_unsent, unsent_of(rig.local_fd));
            const std::uint64_t now = sent;
            still = now == last && unsent_of(server_fd) > 0 ? still + 1 : 0;
            last = now;
            return still >= 25;
          },
          20s);
      rig.manager->close(rig.remote->tracker()->id);
    });
    rig.ioc.restart();  // the registration ran it to the end
    rig.ioc.run_for(30s);
    checker.join();
    EXPECT_TRUE(rig.ended) << what;
    EXPECT_TRUE(stalled) << what;
    // The bound, and at most one more segment that a write under it began.
    EXPECT_LE(most_unsent, 128 << 10) << what;
    stop = true;
    ::shutdown(server_fd, SHUT_RDWR);
    rig.remote.reset();
    server_out.join();
  }
}

// A close whose abort ran before the relay waited (between two of its
// waits, or before it began) still ends it at once, with neither peer
// sending a byte: no wait that passes the tracked stream by outlasts it.
TEST(Relay, ACloseBeforeTheRelayWaitsEndsIt) {
  for (const Path path : {Path::Splice, Path::Copy, Path::RemoteLent}) {
    const char* what = name_of(path);
    RelayRig rig(path);
    rig.manager->close(rig.remote->tracker()->id);
    rig.ioc.restart();  // the registration ran it to the end
    rig.ioc.poll();     // the close's abort, with nothing yet to abort
    rig.start();
    rig.ioc.restart();
    // A bound only a failing relay reaches (one that waits out a drain).
    for (auto deadline = std::chrono::steady_clock::now() + 5s; !rig.ended && std::chrono::steady_clock::now() < deadline;) {
      rig.ioc.run_one_for(100ms);
    }
    EXPECT_TRUE(rig.ended) << what << ": the relay went on after the close";
    EXPECT_NE(rig.outcome.failed, CopyOutcome::Side::None) << what;
  }
}

// A close on request while the relay waits in the remote end's lent read
// (and in the client's read) ends it at once: the abort reaches the
// lending stream through both wrappers, and the tracked one answers with
// the close.
TEST(Relay, ACloseDuringALentReadEndsIt) {
  RelayRig rig(Path::RemoteLent);
  rig.start();
  rig.ioc.restart();  // the registration ran it to the end
  rig.ioc.poll();     // both directions now wait for bytes
  ASSERT_FALSE(rig.ended);
  rig.manager->close(rig.remote->tracker()->id);
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !rig.ended && std::chrono::steady_clock::now() < deadline;) {
    rig.ioc.run_one_for(100ms);
  }
  EXPECT_TRUE(rig.ended) << "the relay went on after the close";
  EXPECT_NE(rig.outcome.failed, CopyOutcome::Side::None);
  EXPECT_EQ(rig.outcome.ec, asio::error::broken_pipe) << rig.outcome.error;
  EXPECT_EQ(rig.manager->connection_count(), 0u);
}

// A logged-in user's plain socket is spliced like any other, and losing
// access ends the relay while it moves bytes, not only while it waits.
TEST(Relay, ARevokedUsersSplicedRelayEndsMidTransfer) {
  RelayRig rig(Path::Granted);
  ASSERT_NE(rig.local_socket, nullptr) << "the grant hid the socket from the splice";
  std::atomic<bool> stop{false};
  std::thread server_out([&] {
    const std::string chunk(65536, 'z');
    while (!stop && ::send(rig.server.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::thread client_in([&] {
    char sink[65536];
    while (::recv(rig.client.native_handle(), sink, sizeof sink, 0) > 0) {
    }
  });
  rig.start();
  auto* tracker = rig.remote->tracker().get();
  std::size_t revoked = 0;
  std::thread revoker([&] {
    wait_until([&] { return tracker->download.load() >= (4u << 20); }, 10s);
    revoked = proxy::inbound::revoke_users(kGrantedAt, [](const proxy::inbound::GrantedUser&) { return false; });
  });
  rig.ioc.restart();  // the registration ran it to the end
  rig.ioc.run_for(20s);
  revoker.join();
  EXPECT_EQ(revoked, 1u);
  EXPECT_TRUE(rig.ended) << "the relay went on after the user lost access";
  EXPECT_NE(rig.outcome.failed, CopyOutcome::Side::None);
  stop = true;
  ::shutdown(rig.server.native_handle(), SHUT_RDWR);
  ::shutdown(rig.client.native_handle(), SHUT_RDWR);
  rig.remote.reset();
  server_out.join();
  client_in.join();
}

// A server that answers while the client still uploads and then closes at
// once, with the upload unread (the kernel resets the connection): what it
// sent before the reset reaches the client whole, though the relay's next
// write toward it fails (before, that failure cut the answer's delivery
// short in a few tries of thirty).
TEST(Relay, AnswerBeforeAResetReachesTheClientWhole) {
  const std::string head = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 333\r\n\r\n";
  const std::string body(333, 'e');
  for (const Path path : {Path::Splice, Path::Copy, Path::Lent}) {
    const char* what = name_of(path);
    int whole = 0;
    constexpr int kTries = 30;
    for (int i = 0; i < kTries; ++i) {
      RelayRig rig(path);
      std::string got;
      std::thread client_out([&] { send_all_then_shut(rig.client.native_handle(), std::string(8 << 20, 'u')); });
      std::thread client_in([&] { got = receive_to_end(rig.client.native_handle()); });
      std::thread server([&] {
        const int fd = rig.server.native_handle();
        char buf[1024];
        (void)::recv(fd, buf, sizeof buf, 0);
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        rig.server.close();
      });
      (void)runtime::sync_wait(rig.ioc, rig.relay(CopyTimeouts{}));
      server.join();
      // Whatever the relay's outcome, the client reads to an end.
      ::shutdown(rig.local_fd, SHUT_WR);
      client_in.join();
      ::shutdown(rig.client.native_handle(), SHUT_RDWR);
      client_out.join();
      whole += got == head + body;
    }
    EXPECT_EQ(whole, kTries) << what;
  }
}

// The relay's remote end on loopback, registered with `manager` beside
// `local`; `server` gets the far end.
std::unique_ptr<TrackedStream> registered_remote(asio::io_context& ioc, const std::shared_ptr<StatisticsManager>& manager,
                                                 const std::shared_ptr<proxy::ProxyStream>& local,
                                                 ip::tcp::socket& server) {
  auto [rc, rs] = proxy::loopback_tcp_pair(ioc);
  server = std::move(rs);
  auto remote = std::make_unique<TrackedStream>(std::make_unique<proxy::SocketStream>(std::move(rc)));
  session::Session s;
  s.destination = *session::SocksAddr::domain("example.org", 80);
  runtime::sync_wait(ioc, remote->register_tracking(s, manager, std::nullopt, local));
  return remote;
}

// A relay's end of a pipe pair, as the plain HTTP forwarder's: the relay
// reads `up` and writes `down`. The relay's ends are non-blocking; the
// test's own ends (up[1], down[0]) block.
std::unique_ptr<proxy::PipeStream> relay_pipe_end(asio::io_context& ioc, int (&up)[2], int (&down)[2]) {
  if (::pipe(up) != 0 || ::pipe(down) != 0) return nullptr;
  for (int fd : {up[0], down[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_unique<proxy::PipeStream>(asio::posix::stream_descriptor(ioc, up[0]),
                                             asio::posix::stream_descriptor(ioc, down[1]));
}

// A memory pipe's end (two kernel pipes) relayed to a socket: the bytes are
// spliced straight between them both ways, every one counted, and a server
// that answers while the upload still comes and then resets delivers its
// whole answer.
TEST(Relay, SplicesBetweenAPipeAndASocket) {
  const std::string head = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 333\r\n\r\n";
  const std::string answer = head + std::string(333, 'e');
  for (const bool early_answer : {false, true}) {
    for (int i = 0; i < (early_answer ? 30 : 1); ++i) {
      asio::io_context ioc;
      auto manager = StatisticsManager::create_without_ticker();
      int up[2], down[2];
      std::shared_ptr<proxy::PipeStream> local = relay_pipe_end(ioc, up, down);
      ASSERT_NE(local, nullptr);
      ip::tcp::socket server(ioc);
      auto remote = registered_remote(ioc, manager, local, server);
      auto* remote_socket = plain_socket_of(remote->inner());
      ASSERT_NE(remote_socket, nullptr);

      const std::string sent_up = early_answer ? std::string(8 << 20, 'u') : pattern(3 << 20, 'a');
      const std::string sent_down = early_answer ? answer : pattern(5 << 20, 'k');
      std::string got_up, got_down;
      std::thread client_out([&] {
        for (std::size_t at = 0; at < sent_up.size();) {
          const ssize_t n = ::write(up[1], sent_up.data() + at, sent_up.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        ::close(up[1]);
      });
      std::thread client_in([&] {
        char buf[16384];
        for (ssize_t n; (n = ::read(down[0], buf, sizeof buf)) > 0;) got_down.append(buf, static_cast<std::size_t>(n));
      });
      std::thread server_side([&] {
        const int fd = server.native_handle();
        if (early_answer) {
          char buf[1024];
          (void)::recv(fd, buf, sizeof buf, 0);
          (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          (void)::send(fd, sent_down.data() + head.size(), sent_down.size() - head.size(), MSG_NOSIGNAL);
          server.close();
          return;
        }
        std::thread in([&] { got_up = receive_to_end(fd); });
        send_all_then_shut(fd, sent_down);
        in.join();
      });
      auto outcome = runtime::sync_wait(ioc, splice_bidirectional(*local, *remote, *remote_socket, CopyTimeouts{}));
      server_side.join();
      local.reset();  // the test's reader sees the end, its writer fails
      client_in.join();
      client_out.join();
      ::close(down[0]);
      if (early_answer) {
        EXPECT_EQ(got_down, sent_down) << "try " << i;
        continue;
      }
      EXPECT_EQ(outcome.failed, CopyOutcome::Side::None) << outcome.error;
      EXPECT_TRUE(got_up == sent_up) << got_up.size() << " of " << sent_up.size();
      EXPECT_TRUE(got_down == sent_down) << got_down.size() << " of " << sent_down.size();
      EXPECT_EQ(outcome.local_to_remote, sent_up.size());
      EXPECT_EQ(outcome.remote_to_local, sent_down.size());
      EXPECT_EQ(remote->tracker()->upload.load(), sent_up.size());
      EXPECT_EQ(remote->tracker()->download.load(), sent_down.size());
    }
  }
}

// Through a pipe (the plain HTTP forwarder's way into the dispatcher) a
// download counts as the pipe's reader takes it, not as the relay hands it
// to the pipe: spliced, and copied through a login's wrapper over the pipe.
TEST(Relay, PipeDownloadsCountAsTheirReaderTakesThem) {
  for (const bool spliced : {true, false}) {
    SCOPED_TRACE(spliced ? "spliced" : "copied");
    asio::io_context ioc;
    auto manager = StatisticsManager::create_without_ticker();
    int up[2], down[2];
    auto pipe = relay_pipe_end(ioc, up, down);
    ASSERT_NE(pipe, nullptr);
    proxy::PipeStream* pipe_end = pipe.get();
    std::shared_ptr<proxy::ProxyStream> local;
    if (spliced) {
      local = std::move(pipe);
    } else {
      local = std::make_shared<proxy::inbound::GrantedStream>(std::move(pipe), ioc.get_executor(), kGrantedAt,
                                                              proxy::inbound::GrantedUser::of("alice", "pw"));
    }
    ip::tcp::socket server(ioc);
    auto remote = registered_remote(ioc, manager, local, server);
    auto* tracker = remote->tracker().get();
    bool ended = false;
    auto relay = [&]() -> asio::awaitable<void> {
      if (spliced) {
        co_await splice_bidirectional(*pipe_end, *remote, *plain_socket_of(remote->inner()), CopyTimeouts{});
      } else {
        remote->count_downloads_on_delivery();
        auto delivered = [t = remote.get()](std::uint64_t n) { t->count_download(n); };
        co_await copy_bidirectional(*local, *remote, 65536, CopyTimeouts{}, delivered);
      }
      ended = true;
    };
    ioc.restart();
    asio::co_spawn(ioc, relay(), asio::detached);
    std::thread io([&] { ioc.run(); });

    // Less than a pipe holds: all of it waits in the pipe, none taken.
    const std::string answer = pattern(32 << 10, 'd');
    ASSERT_EQ(::send(server.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(answer.size()));
    EXPECT_TRUE(wait_until(
        [&] {
          int held = 0;
          return ::ioctl(down[0], FIONREAD, &held) == 0 && held == static_cast<int>(answer.size());
        },
        10s));
    EXPECT_EQ(tracker->download.load(), 0u) << "counted before the reader took any";
    std::string got(answer.size(), '\0');
    std::size_t at = 0;
    while (at < got.size()) {
      const ssize_t n = ::read(down[0], got.data() + at, got.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, answer);
    EXPECT_TRUE(wait_until([&] { return tracker->download.load() == answer.size(); }, 10s))
        << tracker->download.load() << " of " << answer.size();

    ::shutdown(server.native_handle(), SHUT_WR);
    ::close(up[1]);
    io.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(tracker->download.load(), answer.size());
    local.reset();
    ::close(down[0]);
  }
}

namespace stop_with_live_relays {

using namespace asio::experimental::awaitable_operators;

// One relayed connection whose streams its relay's own coroutine owns, as
// the dispatcher's connection frame does: an origin that sends as fast as
// it can and a client that takes a little at a time, so the relay's writes
// toward the client wait and its delivery watcher polls.
struct SlowDownload {
  ip::tcp::socket client, origin;
  std::shared_ptr<TrackerInfo> tracker;  // set before `started`
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> fed{0};  // what the origin has sent

  std::uint64_t delivered() const { return started ? tracker->download.load() : 0; }

  SlowDownload(ip::tcp::socket c, ip::tcp::socket o) : client(std::move(c)), origin(std::move(o)) {}
};

asio::awaitable<void> feed(SlowDownload& d) {
  const std::vector<char> chunk(65536, 'o');
  for (;;) {
    auto [ec, n] = co_await asio::async_write(d.origin, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    d.fed += n;
  }
}

// About 20 KB/s: a kilobyte every 50 ms.
asio::awaitable<void> read_slowly(ip::tcp::socket& client) {
  asio::steady_timer pace(co_await asio::this_coro::executor);
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    pace.expires_after(50ms);
    co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The relay and the streams it uses, all in this frame.
asio::awaitable<void> relay(Path path, std::shared_ptr<SlowDownload> d, ip::tcp::socket toward_client,
                            ip::tcp::socket toward_origin) {
  auto plain = std::make_unique<proxy::SocketStream>(std::move(toward_client));
  std::shared_ptr<proxy::ProxyStream> local;
  if (path == Path::Lent) {
    local = std::make_shared<LendingStream>(std::move(plain));
  } else if (path == Path::Copy) {
    local = std::make_shared<proxy::PeekedStream>(std::vector<std::uint8_t>{'!'}, std::move(plain));
  } else {
    local = std::move(plain);
  }
  auto manager = StatisticsManager::create_without_ticker();
  auto remote = std::make_unique<TrackedStream>(std::make_unique<proxy::SocketStream>(std::move(toward_origin)));
  session::Session s;
  s.destination = *session::SocksAddr::domain("example.org", 80);
  co_await remote->register_tracking(s, manager, std::nullopt, local);
  auto* local_socket = plain_socket_of(*local);
  auto* remote_socket = plain_socket_of(remote->inner());
  d->tracker = remote->tracker();
  d->started = true;
  if (path == Path::Splice) {
    co_await splice_bidirectional(*local, *local_socket, *remote, *remote_socket, CopyTimeouts{});
  } else {
    remote->count_downloads_on_delivery();
    std::function<void(std::uint64_t)> delivered = [t = remote.get()](std::uint64_t n) { t->count_download(n); };
    co_await copy_bidirectional(*local, *remote, 65536, CopyTimeouts{}, std::move(delivered));
  }
  d->ended = true;
}

// How the engine goes away under its live relays.
enum class Stop {
  Dropped,    // its loop is stopped and destroyed with the relays unfinished
  Cancelled,  // each relay is raced against a stop signal that then fires
};

}  // namespace stop_with_live_relays

// An engine that stops while slow downloads are under way (their writes
// toward the clients waiting, their delivery watchers polling) frees every
// relay once, whichever relay kind, whether its loop is dropped with the
// relays unfinished or each relay is cancelled; a cancelled one ends
// without an exception.
TEST(Relay, StopWithLiveSlowDownloadsFreesEachRelayOnce) {
  using namespace stop_with_live_relays;
  constexpr int kConnections = 4;
  constexpr int kRounds = 10;
  for (const Stop stop : {Stop::Dropped, Stop::Cancelled}) {
    for (const Path path : {Path::Splice, Path::Copy, Path::Lent}) {
      for (int round = 0; round < kRounds; ++round) {
        const char* what = name_of(path);
        auto ioc = std::make_unique<asio::io_context>(1);
        std::vector<std::shared_ptr<SlowDownload>> downloads;
        asio::steady_timer stop_signal(*ioc, asio::steady_timer::time_point::max());
        std::atomic<int> finished{0};
        std::mutex escaped_mutex;
        std::vector<std::string> escaped;
        for (int i = 0; i < kConnections; ++i) {
          auto [client, toward_client] = proxy::loopback_tcp_pair(*ioc);
          auto [toward_origin, origin] = proxy::loopback_tcp_pair(*ioc);
          auto d = std::make_shared<SlowDownload>(std::move(client), std::move(origin));
          auto task = relay(path, d, std::move(toward_client), std::move(toward_origin));
          auto on_end = [&](std::exception_ptr e) {
            if (e) {
              std::lock_guard lock(escaped_mutex);
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& x) {
                escaped.emplace_back(x.what());
              }
            }
            ++finished;
          };
          if (stop == Stop::Cancelled) {
            auto raced = [](asio::awaitable<void> relaying, asio::steady_timer& signal) -> asio::awaitable<void> {
              co_await (std::move(relaying) || signal.async_wait(asio::as_tuple(asio::use_awaitable)));
            };
            asio::co_spawn(*ioc, raced(std::move(task), stop_signal), on_end);
          } else {
            asio::co_spawn(*ioc, std::move(task), on_end);
          }
          asio::co_spawn(*ioc, feed(*d), asio::detached);
          asio::co_spawn(*ioc, read_slowly(d->client), asio::detached);
          downloads.push_back(std::move(d));
        }
        std::thread loop([&] { ioc->run(); });
        // Every relay has delivered a first part and is a megabyte behind
        // its origin: its writes toward the client wait.
        const bool live = wait_until(
            [&] {
              return std::all_of(downloads.begin(), downloads.end(), [](const auto& d) {
                const auto delivered = d->delivered();
                return delivered > 0 && d->fed.load() > delivered + (1u << 20);
              });
            },
            20s);
        EXPECT_TRUE(live) << what << ": a slow download never got going";
        if (stop == Stop::Cancelled) {
          asio::post(*ioc, [&] { stop_signal.cancel(); });
          EXPECT_TRUE(wait_until([&] { return finished.load() == kConnections; }, 20s))
              << what << ": a cancelled relay went on";
        }
        ioc->stop();
        loop.join();
        // The loop's end destroys what is left on it: relays, streams and
        // their waits.
        for (auto& d : downloads) {
          d->client.close();
          d->origin.close();
        }
        ioc.reset();
        EXPECT_TRUE(escaped.empty()) << what << ": a relay ended with an exception: " << escaped.front();
        if (stop == Stop::Cancelled) {
          for (const auto& d : downloads) EXPECT_TRUE(d->ended) << what << ": a cancelled relay did not return";
        }
      }
    }
  }
}

}  // namespace
}  // namespace skarn::app::dispatcher

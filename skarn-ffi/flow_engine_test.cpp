// The flow family driven as a transparent-proxy host drives it: engines
// created and destroyed, flows to real loopback servers, callbacks checked
// for the thread they run on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skarn-ffi/include/skarn_flow.h"
#include "skarn-ffi/testing/blob_reader.h"
#include "skarn-lib/app/http/test_peers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using skarn::ffi::testing::read_latency;
using skarn::ffi::testing::read_telemetry;

// Bounds the wait for one callback. The sockets below use the same five seconds, so a lost event
// fails a test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(5);
constexpr const char* kProfile = "rules:\n  - MATCH,DIRECT\n";

// Builds the binary endpoint record the flow calls take. The tests pass transport 1 for TCP flows
// and 2 for UDP flows. The port goes high byte first: 50000 is 0xC350, stored as 195 and 80.
// inet_pton already yields network order, so the address bytes are copied as they lie.
Bytes endpoint(std::uint8_t transport, const char* ip, std::uint16_t port) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, ip, &a), 1);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
  return Bytes{1, transport, 1, std::uint8_t(port >> 8), std::uint8_t(port), 0, 0, 0, 0, 0, 4, b[0], b[1], b[2], b[3]};
}

// The source application's record: four magic bytes, then each text behind a two-byte length, high
// byte first. For "com.example.app" the length bytes are 0 and 15, for "/usr/bin/app" 0 and 12,
// which makes 35 bytes in all.
Bytes qsa1(const std::string& signing, const std::string& path) {
  Bytes b{'Q', 'S', 'A', '1'};
  for (const auto* t : {&signing, &path}) {
    b.push_back(std::uint8_t(t->size() >> 8));
    b.push_back(std::uint8_t(t->size()));
    b.insert(b.end(), t->begin(), t->end());
  }
  return b;
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Must outlive the engine that runs in it. In the fixture this holds because TearDown destroys the
// engine before the members go.
struct RuntimeDir {
  fs::path path;
  RuntimeDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer of its own that
    // it may change.
    std::string tmpl = (fs::temp_directory_path() / "skarn-flow-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~RuntimeDir() {
    // The error-code form keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name) << text;
  }
};

// Passes the lengths explicitly, so a NUL inside the profile or the directory reaches the engine
// instead of cutting the text short.
uint32_t create(const std::string& profile, const std::string& dir, const SkarnFlowSettings* settings,
                SkarnFlowEngine** out) {
  return skarn_flow_engine_create(reinterpret_cast<const uint8_t*>(profile.data()), profile.size(),
                                  reinterpret_cast<const uint8_t*>(dir.data()), dir.size(), settings, out);
}

// Every callback lands here, with the thread it ran on.
struct Completion {
  uint32_t status = 0;
  std::string data;
  bool eof = false;
  std::string endpoint;  // UDP reads: the record's bytes
  std::string thread;
  // The value the test gave to the call, handed back so that callbacks arriving in no fixed order
  // can be matched.
  uint64_t tag = 0;
};

class Host {
 public:
  // Called on the engine's worker before the event is queued. Once next returns an event, its
  // inside has therefore finished and what it wrote can be read. Change it only while no callback
  // is pending.
  std::function<void(const Completion&)> inside;  // runs within the callback

  Completion next() {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, kWait, [&] { return !events_.empty(); })) {
      ADD_FAILURE() << "no callback within " << kWait.count() << " s";
      // The status 255 is one no test expects, so the caller's own check fails too instead of
      // reading an empty queue.
      return Completion{255};
    }
    Completion c = events_.front();
    events_.pop_front();
    return c;
  }
  // Looks once without waiting, so it only tells that no event is queued at this moment. That is
  // enough after a call that promises to have delivered its callbacks.
  bool idle() {
    std::lock_guard lock(mutex_);
    return events_.empty();
  }

  static void on_read(void* ctx, uint32_t status, const uint8_t* data, size_t len, bool eof, uint64_t tag) {
    // Copies the bytes during the callback, since the test looks at them later on another thread.
    // A null pointer counts as no data whatever the length says.
    Completion c{status, std::string(reinterpret_cast<const char*>(data), data ? len : 0), eof, {}, thread_name(), tag};
    static_cast<Host*>(ctx)->push(std::move(c));
  }
  static void on_write(void* ctx, uint32_t status, uint64_t tag) {
    static_cast<Host*>(ctx)->push(Completion{status, {}, false, {}, thread_name(), tag});
  }
  static void on_udp(void* ctx, uint32_t status, const SkarnFlowDatagram* d, size_t count, bool eof, uint64_t tag) {
    Completion c{status, {}, eof, {}, thread_name(), tag};
    // Only a delivery of exactly one datagram is recorded. An end or a cancellation arrives with
    // none and leaves both texts empty.
    if (count == 1) {
      c.data.assign(reinterpret_cast<const char*>(d->payload), d->payload_len);
      c.endpoint.assign(reinterpret_cast<const char*>(d->endpoint), d->endpoint_len);
    }
    static_cast<Host*>(ctx)->push(std::move(c));
  }

 private:
  void push(Completion c) {
    // Runs without the mutex held, so a callback that does slow work does not block idle or next
    // on the test's thread.
    if (inside) inside(c);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(c));
    ready_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Completion> events_;
};

// A loopback TCP server for one connection, driven step by step by the test.
class TcpServer {
 public:
  // Binds to port 0 so the kernel picks a free one, and getsockname reads it back. The socket
  // already listens here, so a flow can connect before the test calls accept_one.
  TcpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TcpServer() {
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  // The receive timeout also bounds accept. A failed assertion leaves only this helper, not the
  // test that called it.
  void accept_one() {
    timeval tv{5, 0};
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conn_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(conn_, 0);
    setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Comes back short when the peer ends or five seconds pass without data, so the caller's
  // comparison fails instead of the test hanging.
  std::string read_exact(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, std::size_t(r));
    }
    return out;
  }
  // True when the peer finished its side (recv answers 0).
  bool sees_end() {
    char c;
    // Waiting data gives 1 and a timeout gives -1, so both answer false. Read everything expected
    // before asking.
    return recv(conn_, &c, 1, 0) == 0;
  }
  void send_text(const std::string& text) { ASSERT_EQ(send(conn_, text.data(), text.size(), 0), ssize_t(text.size())); }
  void close_conn() {
    close(conn_);
    conn_ = -1;
  }
  std::uint16_t port = 0;

 private:
  int listener_ = -1;
  int conn_ = -1;
};

// Gives each test an engine of its own with the default settings and a profile that sends
// everything direct. Tests destroy the flows they create themselves.
class FlowEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(create(kProfile, dir_.path.string(), nullptr, &engine_), 0u);
    ASSERT_NE(engine_, nullptr);
  }
  // Tests that destroy the engine early set the pointer to null, and destroying null answers 0.
  void TearDown() override { EXPECT_EQ(skarn_flow_engine_destroy(engine_), 0u); }

  SkarnFlow* tcp_flow(std::uint16_t server_port, const Bytes& app = {}) {
    auto local = endpoint(1, "127.0.0.1", 50000);
    auto remote = endpoint(1, "127.0.0.1", server_port);
    SkarnFlow* flow = nullptr;
    // Without a source application the record is passed as null with length zero. On failure the
    // flow stays null.
    EXPECT_EQ(skarn_flow_tcp_create_v2(engine_, local.data(), local.size(), remote.data(), remote.size(),
                                       app.empty() ? nullptr : app.data(), app.size(), &flow),
              0u);
    return flow;
  }
  uint32_t write(SkarnFlow* flow, const std::string& text, uint64_t tag = 0) {
    return skarn_flow_tcp_write(flow, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &host_,
                                &Host::on_write, tag);
  }
  // Reads until `n` bytes or end of stream.
  std::string read_text(SkarnFlow* flow, std::size_t n) {
    std::string out;
    // Waits for each callback before the next read, because a flow refuses a second read while one
    // is pending. One read brings at most 65536 bytes, so longer texts take several rounds.
    while (out.size() < n) {
      if (skarn_flow_tcp_read(flow, 65536, &host_, &Host::on_read, 0) != 0) break;
      auto c = host_.next();
      EXPECT_EQ(c.thread, "vesk-flow");
      if (c.status != 0 || c.eof) break;
      out += c.data;
    }
    return out;
  }

  RuntimeDir dir_;
  SkarnFlowEngine* engine_ = nullptr;
  Host host_;
};

TEST(FlowEngineCreate, FailuresAndSettings) {
  RuntimeDir dir;
  const std::string d = dir.path.string();
  dir.write("rules/own.yaml", "payload:\n  - example.com\n");
  dir.write("proxies/own.yaml", "proxies: []\n");
  fs::create_directories(dir.path / "rules" / "folder");
  RuntimeDir elsewhere;
  elsewhere.write("outside.yaml", "payload:\n  - example.com\n");
  // The link's own path lies inside the runtime directory while its target does not. Only
  // resolving the link can tell them apart.
  fs::create_symlink(elsewhere.path / "outside.yaml", dir.path / "outside.yaml");
  struct Case {
    const char* name;
    std::string profile;
    std::string dir;
    uint32_t expected;
  };
  // The byte 0xff cannot occur in UTF-8. It sits in a YAML comment, so nothing but the encoding is
  // wrong with this profile.
  std::string non_utf8 = std::string(kProfile) + "# \xff\n";
  // The last column is the expected status: 0 success, 1 invalid argument, 2 invalid profile, 3
  // feature unavailable and 9 startup failed. The 4097-byte directory is a slash and 4096 letters,
  // one byte over the limit. The DHCP nameserver passes the profile checks and fails only when the
  // engine starts, hence 9 and not 3.
  const Case cases[] = {
      {"plain", kProfile, d, 0},
      {"directory of 4097 bytes", kProfile, "/" + std::string(4096, 'a'), 1},
      {"relative directory", kProfile, "relative/dir", 1},
      {"directory with NUL", kProfile, d + std::string(1, '\0') + "x", 1},
      {"directory not UTF-8", kProfile, d + "\xff", 1},
      {"missing directory", kProfile, d + "/missing", 3},
      {"profile over 8 MiB", std::string((8u << 20) + 1, ' '), d, 1},
      {"profile not UTF-8 beside a bad directory", non_utf8, "relative\xff", 2},
      {"malformed rule", "rules:\n  - DOMAIN\n", d, 2},
      {"remote proxy provider",
       "proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p.yaml', interval: 0, path: p.yaml, health-check: {enable: false, url: 'http://t', interval: 0}}\nrules: ['MATCH,DIRECT']\n", d, 3},
      {"remote rule provider",
       "rule-providers:\n  r: {type: http, url: 'http://127.0.0.1:1/r.yaml', behavior: domain}\nrules: ['RULE-SET,r,DIRECT', 'MATCH,DIRECT']\n",
       d, 3},
      {"SRC-PORT", "rules: ['SRC-PORT,50000,DIRECT', 'MATCH,DIRECT']\n", d, 3},
      {"logical rule with SRC-IP-CIDR",
       "rules: ['AND,((SRC-IP-CIDR,10.0.0.0/8),(DST-PORT,443)),DIRECT', 'MATCH,DIRECT']\n", d, 3},
      {"classical file rule provider",
       "rule-providers:\n  r: {type: file, path: rules/own.yaml, behavior: classical}\nrules: ['RULE-SET,r,DIRECT', 'MATCH,DIRECT']\n",
       d, 3},
      {"file provider path that the profile reader refuses",
       "rule-providers:\n  r: {type: file, path: ../own.yaml, behavior: domain}\nrules: ['RULE-SET,r,DIRECT', 'MATCH,DIRECT']\n", d,
       2},
      {"file provider linked to a file outside",
       "rule-providers:\n  r: {type: file, path: outside.yaml, behavior: domain}\nrules: ['RULE-SET,r,DIRECT', 'MATCH,DIRECT']\n", d,
       3},
      {"file provider inside",
       "rule-providers:\n  r: {type: file, path: rules/own.yaml, behavior: domain}\nrules: ['RULE-SET,r,DIRECT', 'MATCH,DIRECT']\n", d,
       0},
      {"file provider naming a directory",
       "rule-providers:\n  r: {type: file, path: rules/folder, behavior: domain}\nrules: ['RULE-SET,r,DIRECT', 'MATCH,DIRECT']\n", d,
       3},
      {"DHCP nameserver", "dns: {enable: true, nameserver: ['dhcp://lo']}\nrules: ['MATCH,DIRECT']\n", d, 9},
      {"nameserver by host name: the engine runs without DNS",
       "dns: {enable: true, nameserver: ['https://dns.example/dns-query']}\nrules: ['MATCH,DIRECT']\n", d, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkarnFlowEngine* engine = nullptr;
    EXPECT_EQ(create(c.profile, c.dir, nullptr, &engine), c.expected);
    if (c.expected == 0) {
      ASSERT_NE(engine, nullptr);
      EXPECT_EQ(skarn_flow_engine_destroy(engine), 0u);
    } else {
      EXPECT_EQ(engine, nullptr);
    }
  }
  EXPECT_EQ(create(kProfile, d, nullptr, nullptr), 1u);
  // Any non-null value would do. It only makes visible that a failing create overwrites the
  // pointer, and it is not dereferenced.
  SkarnFlowEngine* untouched = reinterpret_cast<SkarnFlowEngine*>(&dir);
  EXPECT_EQ(create(kProfile, d + "/missing", nullptr, &untouched), 3u);
  EXPECT_EQ(untouched, nullptr) << "a failure after the out pointer's check leaves it null";

  struct SettingsCase {
    const char* name;
    SkarnFlowSettings settings;
    uint32_t expected;
  };
  // The fields are size, worker threads, queue depth, TCP chunk size and UDP payload size. Each
  // refused row breaks one of them and keeps the others in range. The largest payload, 65507, is
  // what an IPv4 UDP datagram can carry: 65535 less 20 bytes of IP header and 8 of UDP header.
  const SettingsCase settings[] = {
      {"upper bounds", {20, 8, 64, 1u << 20, 65507}, 0},
      {"lower bounds", {20, 1, 1, 1, 1}, 0},
      {"size 16", {16, 2, 32, 65536, 65507}, 1},
      {"size 24", {24, 2, 32, 65536, 65507}, 1},
      {"0 threads", {20, 0, 32, 65536, 65507}, 1},
      {"9 threads", {20, 9, 32, 65536, 65507}, 1},
      {"queue depth 65", {20, 2, 65, 65536, 65507}, 1},
      {"TCP chunk 1048577", {20, 2, 32, (1u << 20) + 1, 65507}, 1},
      {"UDP payload 65508", {20, 2, 32, 65536, 65508}, 1},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    SkarnFlowEngine* engine = nullptr;
    EXPECT_EQ(create(kProfile, d, &s.settings, &engine), s.expected);
    if (engine) EXPECT_EQ(skarn_flow_engine_destroy(engine), 0u);
  }
  EXPECT_EQ(skarn_flow_engine_destroy(nullptr), 0u);
  EXPECT_STREQ(skarn_flow_status_message(10), "unknown flow engine status");
}

TEST_F(FlowEngine, TcpFlowRelaysBothWaysAndEndsBothWays) {
  TcpServer server;
  SkarnFlow* flow = tcp_flow(server.port, qsa1("com.example.app", "/usr/bin/app"));
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 4u) << "not active yet";
  ASSERT_EQ(skarn_flow_activate(flow), 0u);
  EXPECT_EQ(skarn_flow_activate(flow), 4u);
  // Tag 7 must come back with the callback, which ties the completion to this write.
  ASSERT_EQ(write(flow, "ping", 7), 0u);
  auto wrote = host_.next();
  EXPECT_EQ(wrote.status, 0u);
  EXPECT_EQ(wrote.tag, 7u);
  EXPECT_EQ(wrote.thread, "vesk-flow");
  // The flow could connect before this accept because the listening socket queues the connection.
  server.accept_one();
  EXPECT_EQ(server.read_exact(4), "ping");
  server.send_text("pong");
  EXPECT_EQ(read_text(flow, 4), "pong");

  // Ends only the sending half: the server sees the end of the stream, while the flow can still be
  // read further down.
  ASSERT_EQ(skarn_flow_tcp_finish_write(flow, &host_, &Host::on_write, 0), 0u);
  auto finished = host_.next();
  EXPECT_EQ(finished.status, 0u);
  EXPECT_EQ(finished.thread, "vesk-flow");
  EXPECT_TRUE(server.sees_end());
  // The call itself is accepted with 0. The refusal comes through the callback, so a host has to
  // check both places.
  ASSERT_EQ(write(flow, "late"), 0u);
  EXPECT_EQ(host_.next().status, 7u) << "a write after finish write";
  ASSERT_EQ(skarn_flow_tcp_finish_write(flow, &host_, &Host::on_write, 0), 0u);
  EXPECT_EQ(host_.next().status, 7u);

  // With its sending half already finished, the flow now sees the other direction end too.
  server.close_conn();
  ASSERT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 0u);
  auto end = host_.next();
  EXPECT_EQ(end.status, 0u);
  EXPECT_TRUE(end.eof);
  EXPECT_EQ(end.thread, "vesk-flow");
  ASSERT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 0u);
  EXPECT_TRUE(host_.next().eof) << "end of stream is sticky";
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
}

// Over the flow's channels a download counts as the host reads it, not as
// the engine queues it for the host: one byte read of a larger answer
// counts one byte.
TEST_F(FlowEngine, TcpFlowDownloadCountsAsTheHostReadsIt) {
  // Sends far more than the host reads at first, so counting at the moment the engine queues data
  // would show up as a number above one.
  TcpServer server;
  SkarnFlow* flow = tcp_flow(server.port, qsa1("com.example.app", "/usr/bin/app"));
  ASSERT_NE(flow, nullptr);
  ASSERT_EQ(skarn_flow_activate(flow), 0u);
  ASSERT_EQ(write(flow, "ping"), 0u);
  EXPECT_EQ(host_.next().status, 0u);
  server.accept_one();
  EXPECT_EQ(server.read_exact(4), "ping");
  const std::string down(200000, 'd');
  server.send_text(down);

  // Answers 0 unless exactly one connection is listed, so it is of use only while this flow is the
  // engine's only one.
  auto download = [&]() -> std::uint64_t {
    Bytes blob(1 << 20);
    size_t len = 0;
    EXPECT_EQ(skarn_flow_telemetry_snapshot_v2(engine_, 128, blob.data(), blob.size(), &len), 0u);
    blob.resize(len);
    auto t = read_telemetry(blob);
    return t.connections.size() == 1 ? t.connections[0].download : 0;
  };
  // Polls every 5 ms for up to ten seconds and returns the last number seen. It stops at or above
  // the wanted value, so the caller's equality check still catches a count that is too high.
  auto counted = [&](std::uint64_t wanted) {
    std::uint64_t n = download();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         n < wanted && std::chrono::steady_clock::now() < until; n = download()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return n;
  };
  ASSERT_EQ(skarn_flow_tcp_read(flow, 1, &host_, &Host::on_read, 0), 0u);
  auto first = host_.next();
  ASSERT_EQ(first.status, 0u);
  EXPECT_EQ(first.data, "d");
  EXPECT_EQ(counted(1), 1u) << "counted what the host has not read";
  // The remaining 199999 bytes take at least four reads of at most 65536 each.
  EXPECT_EQ(read_text(flow, down.size() - 1), down.substr(1));
  EXPECT_EQ(counted(down.size()), down.size());
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
}

// A connected loopback TCP pair: `app` is the application's end, `claimed`
// the end a transparent proxy accepted and hands over.
struct LoopbackPair {
  // Closed by the destructor unless a test has moved it out and left -1 behind.
  int app = -1;
  // Not closed by the destructor: the tests hand it to the flow, which owns it from then on. A
  // pair whose socket is not handed over would leak it.
  int claimed = -1;
  LoopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    app = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept works on one thread because the kernel completes the handshake into
    // the listen queue.
    EXPECT_EQ(connect(app, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    claimed = accept(listener, nullptr, nullptr);
    close(listener);
    timeval tv{5, 0};
    setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LoopbackPair() {
    if (app >= 0) close(app);
  }
  std::string read_app(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = recv(app, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, std::size_t(r));
    }
    return out;
  }
  // True once the engine's side is gone (end of stream or a reset).
  bool app_sees_end() {
    char c;
    return recv(app, &c, 1, 0) <= 0;
  }
};

TEST_F(FlowEngine, TcpFlowOverTheHostsSocketRelaysCountsAndReportsItsEnd) {
  TcpServer server;
  LoopbackPair pair;
  SkarnFlow* flow = tcp_flow(server.port, qsa1("com.example.app", "/usr/bin/app"));
  // Takes over the claimed socket whatever the answer. Tag 9 belongs to the one callback that
  // reports the end of the relay.
  ASSERT_EQ(skarn_flow_tcp_activate_socket_v1(flow, pair.claimed, &host_, &Host::on_write, 9), 0u);
  // A new socket for a call that must fail. The test does not close it, because a refused
  // activation closes what it was handed.
  int another = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(skarn_flow_tcp_activate_socket_v1(flow, another, &host_, &Host::on_write, 0), 4u);
  EXPECT_EQ(skarn_flow_activate(flow), 4u);
  EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 4u) << "the engine reads the socket itself";
  EXPECT_EQ(write(flow, "x"), 4u);
  EXPECT_EQ(skarn_flow_tcp_finish_write(flow, &host_, &Host::on_write, 0), 4u);

  const std::string up(300000, 'u');
  // Sent from a second thread because 300000 bytes may not fit the socket buffers. Sending on this
  // thread could block before the server begins to read.
  std::thread sender([&] { EXPECT_EQ(send(pair.app, up.data(), up.size(), 0), ssize_t(up.size())); });
  server.accept_one();
  EXPECT_EQ(server.read_exact(up.size()), up);
  sender.join();
  const std::string down(500000, 'd');
  // The same for the other direction: the server sends while this thread drains the application's
  // end.
  std::thread replier([&] { server.send_text(down); });
  EXPECT_EQ(pair.read_app(down.size()), down);
  replier.join();

  // A download counts as the application's socket lets it go, which the
  // engine sees within one look at that socket's send queue.
  auto snapshot = [&] {
    Bytes blob(1 << 20);
    size_t len = 0;
    EXPECT_EQ(skarn_flow_telemetry_snapshot_v2(engine_, 128, blob.data(), blob.size(), &len), 0u);
    blob.resize(len);
    return read_telemetry(blob);
  };
  auto t = snapshot();
  // Stops early if the connection disappears, so the size check below reports that instead of an
  // index going out of range.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until && t.connections.size() == 1 &&
       t.connections[0].download < down.size();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t = snapshot();
  }
  ASSERT_EQ(t.connections.size(), 1u);
  // Checked without a wait of its own: the server has already received each uploaded byte.
  EXPECT_EQ(t.connections[0].upload, up.size());
  EXPECT_EQ(t.connections[0].download, down.size());
  ASSERT_EQ(t.connections[0].texts.size(), 6u);
  EXPECT_EQ(t.connections[0].texts[4], "com.example.app");

  // Both halves end on their own; the end is reported once, on a worker.
  shutdown(pair.app, SHUT_WR);
  // Shutting down the application's sending half must travel through the engine to the server,
  // while the server's own side is still open.
  EXPECT_TRUE(server.sees_end());
  server.close_conn();
  EXPECT_TRUE(pair.app_sees_end());
  auto ended = host_.next();
  EXPECT_EQ(ended.status, 0u);
  EXPECT_EQ(ended.tag, 9u);
  EXPECT_EQ(ended.thread, "vesk-flow");
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
  // Destroying the flow waits for its callbacks, so a second report of the end would be queued by
  // now.
  EXPECT_TRUE(host_.idle());
}

// A flow's TCP connection to port 53 is the system's lookup over TCP: the
// engine's resolver answers it (a fake IP here, with no resolver to ask
// and nothing listening on port 53), two queries one after the other.
TEST(FlowEngineDns, TcpFlowToPort53IsAnsweredByTheEnginesResolver) {
  RuntimeDir dir;
  SkarnFlowEngine* engine = nullptr;
  ASSERT_EQ(create("dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver:\n    - 127.0.0.1\n"
                   "rules:\n  - MATCH,DIRECT\n",
                   dir.path.string(), nullptr, &engine),
            0u);
  Host host;
  LoopbackPair pair;
  auto local = endpoint(1, "127.0.0.1", 50003);
  auto remote = endpoint(1, "127.0.0.1", 53);
  SkarnFlow* flow = nullptr;
  ASSERT_EQ(skarn_flow_tcp_create_v2(engine, local.data(), local.size(), remote.data(), remote.size(), nullptr, 0, &flow),
            0u);
  ASSERT_EQ(skarn_flow_tcp_activate_socket_v1(flow, pair.claimed, &host, &Host::on_write, 0), 0u);
  // The length prefix 0x1d is 29: a 12-byte header, 13 bytes of name (1+3 for web, 1+7 for
  // example, 1 for the root) and 4 bytes of type and class. The pieces with NUL bytes are built
  // from character lists, since a string literal would stop at the first NUL. The id differs
  // between the two queries so a repeated first answer would be noticed.
  for (std::uint8_t id : {1, 2}) {
    // An A query for web.example, length-prefixed.
    const std::string query = std::string{'\0', '\x1d', '\x12', char(id), '\x01', '\0', '\0', '\x01', '\0', '\0', '\0',
                                          '\0', '\0', '\0', '\x03'} +
                              "web" + '\x07' + "example" + std::string{'\0', '\0', '\x01', '\0', '\x01'};
    ASSERT_EQ(send(pair.app, query.data(), query.size(), 0), ssize_t(query.size()));
    // DNS over TCP puts a two-byte length, high byte first, before each message. The second round
    // works only if exactly one message is consumed here.
    const std::string prefix = pair.read_app(2);
    ASSERT_EQ(prefix.size(), 2u);
    const std::size_t length = std::size_t(std::uint8_t(prefix[0])) << 8 | std::uint8_t(prefix[1]);
    const std::string answer = pair.read_app(length);
    ASSERT_EQ(answer.size(), length);
    ASSERT_GE(answer.size(), 16u);
    // Byte 1 is the low half of the message id and byte 7 the low half of the answer count. The
    // size check above covers both.
    EXPECT_EQ(std::uint8_t(answer[1]), id);
    EXPECT_GE(std::uint8_t(answer[7]), 1) << "no answer record";
    // The answer's address is the message's last four bytes: in the fake-IP range.
    const auto a = std::uint8_t(answer[answer.size() - 4]), b = std::uint8_t(answer[answer.size() - 3]);
    EXPECT_TRUE(a == 198 && (b == 18 || b == 19)) << int(a) << "." << int(b);
  }
  shutdown(pair.app, SHUT_WR);
  EXPECT_TRUE(pair.app_sees_end());
  // The application closed its side in good order, so the relay reports 0 and not a cancellation.
  EXPECT_EQ(host.next().status, 0u);
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
  EXPECT_EQ(skarn_flow_engine_destroy(engine), 0u);
}

TEST_F(FlowEngine, TcpFlowOverTheHostsSocketEndsOnCancelAndRefusalsCloseTheSocket) {
  TcpServer server;
  {
    LoopbackPair pair;
    SkarnFlow* flow = tcp_flow(server.port);
    ASSERT_EQ(skarn_flow_tcp_activate_socket_v1(flow, pair.claimed, &host_, &Host::on_write, 0), 0u);
    ASSERT_EQ(send(pair.app, "ping", 4, 0), 4);
    server.accept_one();
    EXPECT_EQ(server.read_exact(4), "ping");
    EXPECT_EQ(skarn_flow_cancel(flow), 0u);
    // Status 8 means cancelled, as opposed to the 0 of a relay that ran to its end.
    EXPECT_EQ(host_.next().status, 8u);
    EXPECT_TRUE(pair.app_sees_end());
    EXPECT_TRUE(server.sees_end());
    EXPECT_EQ(skarn_flow_destroy(flow), 0u);
    // Frees the server's one connection slot; the listening socket is used again below.
    server.close_conn();
  }
  {
    // The engine's destroy ends a flow the host never cancelled.
    LoopbackPair pair;
    // The server does not accept this time. The connection can wait in the listen queue, which is
    // enough for a flow that is about to be ended.
    SkarnFlow* flow = tcp_flow(server.port);
    ASSERT_EQ(skarn_flow_tcp_activate_socket_v1(flow, pair.claimed, &host_, &Host::on_write, 0), 0u);
    EXPECT_EQ(skarn_flow_engine_destroy(engine_), 0u);
    // Set to null at once, so that a failed assertion below does not make TearDown destroy the
    // engine a second time.
    engine_ = nullptr;
    ASSERT_FALSE(host_.idle()) << "destroy returned before the end was reported";
    EXPECT_EQ(host_.next().status, 8u);
    EXPECT_TRUE(pair.app_sees_end());
    // The flow's handle outlives its engine and still has to be released by the host.
    EXPECT_EQ(skarn_flow_destroy(flow), 0u);
  }
  // Gives the refusals below, and TearDown, an engine to work with.
  ASSERT_EQ(create(kProfile, dir_.path.string(), nullptr, &engine_), 0u);

  // Every refusal closes what it was handed: the application sees the end.
  struct Refusal {
    const char* name;
    bool udp_flow;
    bool unix_socket;
    bool null_callback;
    uint32_t expected;
  };
  // Each row has one thing wrong and is otherwise a valid activation, so the status can be traced
  // to that one cause.
  const Refusal refusals[] = {
      {"a UDP flow", true, false, false, 1},
      {"not an IP socket", false, true, false, 1},
      {"no callback", false, false, true, 1},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    SkarnFlow* flow = nullptr;
    if (r.udp_flow) {
      auto local = endpoint(2, "127.0.0.1", 50002);
      ASSERT_EQ(skarn_flow_udp_create(engine_, local.data(), local.size(), &flow), 0u);
    } else {
      flow = tcp_flow(server.port);
    }
    int app = -1, handed = -1;
    if (r.unix_socket) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      app = fds[0];
      handed = fds[1];
    } else {
      LoopbackPair pair;
      // Takes the application's end out of the pair, leaving -1, so the pair's destructor at the
      // end of this block does not close it before the check.
      std::swap(app, pair.app);
      handed = pair.claimed;
    }
    EXPECT_EQ(skarn_flow_tcp_activate_socket_v1(flow, handed, &host_, r.null_callback ? nullptr : &Host::on_write, 0),
              r.expected);
    // The pair's socket already has this timeout but the Unix one does not. Without it, a handed
    // socket left open would block the read below for good.
    timeval tv{5, 0};
    setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // Exactly 0 is asked for, an orderly end. A timeout would give -1 and fail.
    EXPECT_EQ(recv(app, &c, 1, 0), 0) << "the handed socket was closed";
    close(app);
    EXPECT_EQ(skarn_flow_destroy(flow), 0u);
  }
  EXPECT_EQ(skarn_flow_tcp_activate_socket_v1(nullptr, -1, &host_, &Host::on_write, 0), 1u);
  EXPECT_TRUE(host_.idle()) << "no refusal calls back";
}

TEST_F(FlowEngine, TelemetryShowsTheSourceAppAndCloseByAppEndsTheFlow) {
  TcpServer server;
  SkarnFlow* flow = tcp_flow(server.port, qsa1("com.example.app", "/usr/bin/app"));
  ASSERT_EQ(skarn_flow_activate(flow), 0u);
  ASSERT_EQ(write(flow, "ping"), 0u);
  EXPECT_EQ(host_.next().status, 0u);
  server.accept_one();
  EXPECT_EQ(server.read_exact(4), "ping");
  server.send_text("pong");
  EXPECT_EQ(read_text(flow, 4), "pong");

  Bytes blob(1 << 20);
  size_t len = 0;
  // A limit of zero is an argument error, not a request for an empty list.
  EXPECT_EQ(skarn_flow_telemetry_snapshot_v1(engine_, 0, blob.data(), blob.size(), &len), 1u);
  // A null buffer with capacity 0 asks for the size only: it succeeds and reports the length.
  EXPECT_EQ(skarn_flow_telemetry_snapshot_v2(engine_, 128, nullptr, 0, &len), 0u);
  ASSERT_EQ(skarn_flow_telemetry_snapshot_v2(engine_, 128, blob.data(), blob.size(), &len), 0u);
  // Cuts the buffer down to the bytes written, so the reader does not run into the unused rest.
  blob.resize(len);
  auto t = read_telemetry(blob);
  ASSERT_EQ(t.connections.size(), 1u);
  ASSERT_EQ(t.connections[0].texts.size(), 6u);
  EXPECT_EQ(t.connections[0].texts[4], "com.example.app");
  EXPECT_EQ(t.connections[0].texts[5], "/usr/bin/app");

  // QVC1 kind 1: (signing identifier, executable path).
  Bytes request{'Q', 'V', 'C', '1', 1};
  // Each text follows a two-byte length. The high byte can be a fixed 0 because both texts are
  // shorter than 256 bytes.
  for (std::string text : {"com.example.app", "/usr/bin/app"}) {
    request.push_back(0);
    request.push_back(std::uint8_t(text.size()));
    request.insert(request.end(), text.begin(), text.end());
  }
  // Starts at a value that cannot be the right answer, so a call that forgets to write the count
  // is noticed.
  uint64_t closed = 99;
  // Fails on the missing count pointer before anything is closed; the valid call after it still
  // finds the connection.
  EXPECT_EQ(skarn_flow_close_connections_v1(engine_, request.data(), request.size(), nullptr), 1u);
  ASSERT_EQ(skarn_flow_close_connections_v1(engine_, request.data(), request.size(), &closed), 0u);
  EXPECT_EQ(closed, 1u);
  // The relay ends soon after; from then on writes complete with 7.
  uint32_t status = 0;
  // Closing a connection and the end of its relay are not one step, so some writes may still
  // complete with 0. The loop goes on until one reports another status or five seconds have
  // passed.
  for (auto deadline = Clock::now() + kWait; status == 0 && Clock::now() < deadline;) {
    ASSERT_EQ(write(flow, "x"), 0u);
    status = host_.next().status;
  }
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
}

TEST_F(FlowEngine, UdpFlowRoundTripToAnEchoServer) {
  int echo = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  getsockname(echo, reinterpret_cast<sockaddr*>(&a), &alen);
  // Echoes one datagram and ends. The receive timeout makes sure the join below returns even if no
  // datagram arrives.
  std::thread echoer([echo] {
    timeval tv{5, 0};
    setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // The sender's address is the engine's outgoing socket, not the flow's local endpoint, so the
    // echo goes back through the engine.
    ssize_t n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n > 0) sendto(echo, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });

  auto local = endpoint(2, "127.0.0.1", 50001);
  SkarnFlow* flow = nullptr;
  ASSERT_EQ(skarn_flow_udp_create(engine_, local.data(), local.size(), &flow), 0u);
  EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 4u);
  ASSERT_EQ(skarn_flow_activate(flow), 0u);
  EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 4u) << "a TCP read on a UDP flow";

  auto server = endpoint(2, "127.0.0.1", ntohs(a.sin_port));
  const std::string payload = "hello over udp";
  SkarnFlowDatagram out{reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), server.data(), server.size()};
  // 65 datagrams are one more than a single write takes; the whole batch is refused and no
  // callback follows.
  std::vector<SkarnFlowDatagram> too_many(65, out);
  EXPECT_EQ(skarn_flow_udp_write(flow, too_many.data(), too_many.size(), &host_, &Host::on_write, 0), 1u);
  // One byte over the 65507 limit. It answers 6 rather than 1, so a host can tell an oversized
  // payload from a bad argument.
  std::string big(65508, 'x');
  SkarnFlowDatagram oversized{reinterpret_cast<const uint8_t*>(big.data()), big.size(), server.data(), server.size()};
  EXPECT_EQ(skarn_flow_udp_write(flow, &oversized, 1, &host_, &Host::on_write, 0), 6u);

  // The read is started before anything is sent, so it is waiting when the reply comes. Tags 1 and
  // 2 tell the two callbacks apart, because either may arrive first.
  ASSERT_EQ(skarn_flow_udp_read(flow, 64, 65536, &host_, &Host::on_udp, 1), 0u);
  ASSERT_EQ(skarn_flow_udp_write(flow, &out, 1, &host_, &Host::on_write, 2), 0u);
  Completion first = host_.next();
  Completion second = host_.next();
  const Completion& read = first.tag == 1 ? first : second;
  const Completion& written = first.tag == 1 ? second : first;
  EXPECT_EQ(written.status, 0u);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.data, payload);
  // The source comes back in the same record form a write uses, so it equals the destination byte
  // for byte and could be used to answer.
  EXPECT_EQ(read.endpoint, std::string(server.begin(), server.end())) << "the reply's source";
  EXPECT_EQ(read.thread, "vesk-flow");
  echoer.join();
  close(echo);
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
}

TEST_F(FlowEngine, CallsInsideACallbackAnswerFourAndCancelEndsPendingReads) {
  TcpServer server;
  SkarnFlow* flow = tcp_flow(server.port);
  ASSERT_EQ(skarn_flow_activate(flow), 0u);
  // The length must lie between 1 byte and 1 MiB; these are the nearest values outside. Neither
  // these refusals nor the two null ones produce a callback, which is why the first event below
  // belongs to the write.
  EXPECT_EQ(skarn_flow_tcp_read(flow, 0, &host_, &Host::on_read, 0), 1u);
  EXPECT_EQ(skarn_flow_tcp_read(flow, (1u << 20) + 1, &host_, &Host::on_read, 0), 1u);
  EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host_, nullptr, 0), 1u);
  EXPECT_EQ(skarn_flow_tcp_read(nullptr, 16, &host_, &Host::on_read, 0), 1u);

  std::vector<uint32_t> inside;
  // Makes each blocking call from the worker that runs the callback. The close request is null,
  // which would answer 1 elsewhere; getting 4 shows that the callback check comes first.
  // Destroying the flow and the engine must be refused as well, or each would wait for the
  // callback it is called from.
  host_.inside = [&](const Completion&) {
    size_t len = 0;
    uint64_t closed = 0;
    inside = {skarn_flow_destroy(flow), skarn_flow_engine_destroy(engine_),
              skarn_flow_telemetry_snapshot_v1(engine_, 1, nullptr, 0, &len),
              skarn_flow_engine_reset_network_state_v1(engine_, 0), skarn_flow_engine_set_routing_mode_v1(engine_, 0),
              skarn_flow_close_connections_v1(engine_, nullptr, 0, &closed)};
  };
  ASSERT_EQ(write(flow, "ping"), 0u);
  EXPECT_EQ(host_.next().status, 0u);
  EXPECT_EQ(inside, (std::vector<uint32_t>{4, 4, 4, 4, 4, 4}));
  // Removed before the next operation, so that later callbacks do not repeat these calls.
  host_.inside = nullptr;
  server.accept_one();
  EXPECT_EQ(server.read_exact(4), "ping") << "the flow stays usable";

  // A read waits for the server; a second read is refused while it does.
  ASSERT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 0u);
  // A refusal by return value has no callback, so the single event that follows is the first
  // read's.
  EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 5u);
  EXPECT_EQ(skarn_flow_cancel(flow), 0u);
  auto cancelled = host_.next();
  EXPECT_EQ(cancelled.status, 8u);
  EXPECT_FALSE(cancelled.eof);
  EXPECT_EQ(skarn_flow_cancel(flow), 0u) << "cancel twice is harmless";
  EXPECT_EQ(skarn_flow_cancel(nullptr), 0u);
  // After a cancel the status comes straight from the call and nothing is queued for the host.
  EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 8u);
  EXPECT_EQ(skarn_flow_activate(flow), 8u);
  EXPECT_TRUE(server.sees_end()) << "the cancel closed the engine session";
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
}

TEST_F(FlowEngine, DestroyWaitsForThePendingReadsCallback) {
  TcpServer server;
  SkarnFlow* flow = tcp_flow(server.port);
  ASSERT_EQ(skarn_flow_activate(flow), 0u);
  // Written on a worker and read here right after destroy, with no lock in between.
  std::atomic<bool> called{false};
  host_.inside = [&](const Completion&) { called = true; };
  ASSERT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 0u);
  // The server sends nothing, so the read could wait forever. Destroy has to cancel it first and
  // then wait for the callback.
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
  EXPECT_TRUE(called.load()) << "destroy returned before the read's callback";
  // The event was queued before destroy returned and reports a cancellation, not an end of stream.
  EXPECT_EQ(host_.next().status, 8u);
}

TEST_F(FlowEngine, EngineDestroyCancelsOpenFlows) {
  TcpServer server;
  SkarnFlow* flow = tcp_flow(server.port);
  ASSERT_EQ(skarn_flow_activate(flow), 0u);
  ASSERT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 0u);
  EXPECT_EQ(skarn_flow_engine_destroy(engine_), 0u);
  engine_ = nullptr;
  ASSERT_TRUE(!host_.idle()) << "destroy returned before the pending read called back";
  EXPECT_EQ(host_.next().status, 8u);
  // The two calls differ on purpose: the read finds the flow's phase closed and answers 4, while
  // activation reports the cancellation with 8.
  EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host_, &Host::on_read, 0), 4u) << "closed by the engine's destroy";
  EXPECT_EQ(skarn_flow_activate(flow), 8u);
  EXPECT_EQ(skarn_flow_destroy(flow), 0u);
}

TEST_F(FlowEngine, ControlCalls) {
  // The host's modes end at 2, so 3 is the first one refused.
  EXPECT_EQ(skarn_flow_engine_set_routing_mode_v1(engine_, 3), 1u);
  EXPECT_EQ(skarn_flow_engine_set_routing_mode_v1(engine_, 0), 0u);
  EXPECT_EQ(skarn_flow_engine_set_routing_mode_v1(nullptr, 0), 1u);
  size_t len = 0;
  Bytes blob(4096);
  const std::string global = "GLOBAL";
  // A size query first; the real length is then used to test a buffer that is one byte short,
  // which answers 6.
  ASSERT_EQ(skarn_flow_selector_snapshot_v1(engine_, global.data(), global.size(), nullptr, 0, &len), 0u);
  ASSERT_GT(len, 12u);
  EXPECT_EQ(skarn_flow_selector_snapshot_v1(engine_, global.data(), global.size(), blob.data(), len - 1, &len), 6u);
  // A null buffer is accepted only with capacity 0. With any other capacity it is an argument
  // error.
  EXPECT_EQ(skarn_flow_selector_snapshot_v1(engine_, global.data(), global.size(), nullptr, 1, &len), 1u);
  // Also prepares the active latency test further down, which measures the selected member.
  EXPECT_EQ(skarn_flow_selector_select_v1(engine_, global.data(), global.size(), "DIRECT", 6), 0u);
  EXPECT_EQ(skarn_flow_selector_select_v1(engine_, global.data(), global.size(), "nobody", 6), 1u);
  std::string long_name(1025, 'g');
  EXPECT_EQ(skarn_flow_selector_select_v1(engine_, long_name.data(), long_name.size(), "DIRECT", 6), 1u);
  EXPECT_EQ(skarn_flow_selector_select_v1(engine_, "", 0, "DIRECT", 6), 1u);
  // Passed with its full length of 3, so the NUL in the middle reaches the name check instead of
  // ending the name.
  EXPECT_EQ(skarn_flow_selector_select_v1(engine_, "G\0B", 3, "DIRECT", 6), 1u);
  const std::string url = "http://127.0.0.1:1/";
  // 99 and 30001 ms lie outside the accepted timeouts. The refusal comes before any test starts,
  // so the address in url is not contacted.
  EXPECT_EQ(skarn_flow_selector_latency_v1(engine_, global.data(), global.size(), url.data(), url.size(), 99,
                                           blob.data(), blob.size(), &len),
            1u);
  EXPECT_EQ(skarn_flow_selector_latency_v1(engine_, global.data(), global.size(), url.data(), url.size(), 30001,
                                           blob.data(), blob.size(), &len),
            1u);
  {
    SCOPED_TRACE("latency of GLOBAL's members against a local HTTP server");
    // A local server that answers 204 to each request, so the latencies are real measurements
    // without leaving the machine.
    skarn::http::testing::TestHttpServer web([](const auto&) { return skarn::http::testing::Reply{204}; });
    const std::string test_url = web.url("/generate_204");
    // Back to full size: an earlier resize to the result's length would otherwise leave the next
    // call too little room.
    blob.assign(4096, 0);
    ASSERT_EQ(skarn_flow_selector_latency_v1(engine_, global.data(), global.size(), test_url.data(), test_url.size(),
                                             2000, blob.data(), blob.size(), &len),
              0u);
    blob.resize(len);
    auto records = read_latency(blob);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].first, "DIRECT");
    EXPECT_LT(records[0].second, 2000u);
    blob.assign(4096, 0);
    ASSERT_EQ(skarn_flow_selector_active_latency_v1(engine_, global.data(), global.size(), test_url.data(),
                                                    test_url.size(), 2000, blob.data(), blob.size(), &len),
              0u);
    blob.resize(len);
    records = read_latency(blob);
    // One record, for the member selected above, where the group call returns one for each member
    // tested.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "DIRECT");
    // The URL and the timeout are valid, so the 1 can only come from the unknown group.
    EXPECT_EQ(skarn_flow_selector_latency_v1(engine_, "NOPE", 4, test_url.data(), test_url.size(), 2000,
                                             blob.data(), blob.size(), &len),
              1u);
    blob.assign(4096, 0);
  }
  EXPECT_EQ(skarn_flow_telemetry_snapshot_v4(engine_, 129, blob.data(), blob.size(), &len), 1u);
  // Takes no engine, so it can be asked for its size on its own.
  EXPECT_EQ(skarn_flow_diagnostics_snapshot_v1(nullptr, 0, &len), 0u);
  EXPECT_EQ(len, 104u);

  // Resets run one at a time: of two that overlap one answers 0, the other 5.
  bool overlapped = false;
  // Whether two threads overlap is up to the scheduler, so the pair is tried up to 200 times until
  // it happens once. The barrier releases both together to make that likely.
  for (int attempt = 0; attempt < 200 && !overlapped; ++attempt) {
    std::barrier start(2);
    uint32_t answers[2] = {};
    auto reset = [&](int i) {
      start.arrive_and_wait();
      answers[i] = skarn_flow_engine_reset_network_state_v1(engine_, 0);
    };
    std::thread a(reset, 0), b(reset, 1);
    a.join();
    b.join();
    for (uint32_t answer : answers) ASSERT_TRUE(answer == 0 || answer == 5) << answer;
    // At least one of the two must have run: a pair in which both were told to wait would mean
    // that no reset took place.
    ASSERT_TRUE(answers[0] == 0 || answers[1] == 0);
    overlapped = answers[0] == 5 || answers[1] == 5;
  }
  EXPECT_TRUE(overlapped);
}

TEST(FlowEngineRouting, ModeZeroRoutesByRulesAndOneByTheGlobalGroup) {
  RuntimeDir dir;
  const std::string d = dir.path.string();
  SkarnFlowEngine* engine = nullptr;
  // The first rule rejects the loopback address that each test server uses, so a connection that
  // succeeds shows that the rules were not consulted.
  ASSERT_EQ(create("rules:\n  - IP-CIDR,127.0.0.1/32,REJECT\n  - MATCH,DIRECT\n", d, nullptr, &engine), 0u);
  Host host;
  // True when the engine refused the flow: its read ends without data.
  auto refused = [&](TcpServer& server) {
    auto remote = endpoint(1, "127.0.0.1", server.port);
    SkarnFlow* flow = nullptr;
    EXPECT_EQ(skarn_flow_tcp_create(engine, nullptr, 0, remote.data(), remote.size(), &flow), 0u);
    EXPECT_EQ(skarn_flow_activate(flow), 0u);
    EXPECT_EQ(skarn_flow_tcp_read(flow, 16, &host, &Host::on_read, 0), 0u);
    Completion read = host.next();
    EXPECT_EQ(read.status, 0u);
    EXPECT_EQ(skarn_flow_destroy(flow), 0u);
    return read.eof && read.data.empty();
  };
  // Proves the connection by sending a text and having the server read it, since a status of 0 for
  // the write alone would not show that it arrived.
  auto connects = [&](TcpServer& server) {
    auto remote = endpoint(1, "127.0.0.1", server.port);
    SkarnFlow* flow = nullptr;
    EXPECT_EQ(skarn_flow_tcp_create(engine, nullptr, 0, remote.data(), remote.size(), &flow), 0u);
    EXPECT_EQ(skarn_flow_activate(flow), 0u);
    const std::string ping = "ping";
    EXPECT_EQ(skarn_flow_tcp_write(flow, reinterpret_cast<const uint8_t*>(ping.data()), ping.size(), &host,
                                   &Host::on_write, 1),
              0u);
    EXPECT_EQ(host.next().status, 0u);
    server.accept_one();
    bool got = server.read_exact(4) == "ping";
    EXPECT_EQ(skarn_flow_destroy(flow), 0u);
    return got;
  };
  // Each step gets a server of its own because a TcpServer keeps only one connection, and a
  // rejected flow makes none.
  TcpServer refused_server;
  EXPECT_TRUE(refused(refused_server)) << "rule mode: REJECT";
  ASSERT_EQ(skarn_flow_engine_set_routing_mode_v1(engine, SKARN_ROUTING_GLOBAL), 0u);
  // GLOBAL has had nothing selected in this engine, so it uses its initial member, which is DIRECT
  // here.
  TcpServer global_server;
  EXPECT_TRUE(connects(global_server)) << "global mode: GLOBAL's DIRECT";
  // Going back shows that the mode applies to flows created after the change, in both directions,
  // without a new engine.
  ASSERT_EQ(skarn_flow_engine_set_routing_mode_v1(engine, SKARN_ROUTING_RULE), 0u);
  TcpServer rule_server;
  EXPECT_TRUE(refused(rule_server)) << "rule mode again";
  EXPECT_EQ(skarn_flow_engine_destroy(engine), 0u);
}

}  // namespace
